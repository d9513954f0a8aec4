# The objects of a keyed archive (NSKeyedArchiver's binary property list), as the
# registry explorer saves a registry: the tests of the maker and of the diff
# build their archive fixtures on it, each in the shape its cases need.
import plistlib


class KeyedArchive:
    """An archive's object table: values added in turn, referred to by UID."""

    def __init__(self):
        self.objects = ["$null"]
        self.nsarray = self.archived_class("NSMutableArray", "NSArray")
        self.nsdict = self.archived_class("NSMutableDictionary", "NSDictionary")

    def add(self, value):
        self.objects.append(value)
        return plistlib.UID(len(self.objects) - 1)

    def place(self, ref, value):
        """Puts VALUE where REF, added earlier as a placeholder, points."""
        self.objects[ref.data] = value

    def archived_class(self, *names):
        return self.add({"$classname": names[0], "$classes": list(names) + ["NSObject"]})

    def array(self, uids):
        return self.add({"$class": self.nsarray, "NS.objects": list(uids)})

    def dictionary(self, pairs):
        return self.add({"$class": self.nsdict, "NS.keys": [self.add(k) for k, _ in pairs],
                         "NS.objects": [v for _, v in pairs]})

    def bytes(self, root):
        """The archive whose root object is ROOT, as the explorer writes it."""
        return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root},
                               "$objects": self.objects}, fmt=plistlib.FMT_BINARY)
