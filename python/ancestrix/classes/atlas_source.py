# The class atlas as the last source of superclasses: it answers only for the
# classes that no other source told, from the dump's own Darwin version or the
# nearest one that the atlas knows, and so never disagrees with another source.
from .atlas import darwin_of
from ..common import plural


class AtlasAnswer:
    """What the atlas gave: the version it was asked for and why, and how many
    classes each version answered."""

    def __init__(self, atlas, target, why):
        self.atlas = atlas
        self.target = target
        self.why = why
        self.taken = {}  # Darwin major: classes

    def note(self, unknown):
        total = sum(self.taken.values())
        if total:
            each = sorted(self.taken.items(), key=lambda item: (-item[1], -item[0]))
            gave = "gave the superclass of %s (%s)" % (
                plural(total, "class", "classes"), ", ".join("%d from Darwin %d" % (n, v) for v, n in each))
        else:
            gave = "gave no superclass"
        still = "no class is still unknown" if not unknown else "%s still unknown" % plural(
            unknown, "class is", "classes are")
        return "%s %s, for %s; %s" % (self.atlas.label, gave, self.why, still)


def version_to_ask(atlas, root, build_version=None):
    """The Darwin major version to ask ATLAS for, and a text that says why: the
    dump's own (its root's IOKitBuildVersion), or the nearest that the atlas
    has (of two as near, the newer), or without a version the atlas's newest."""
    versions = atlas.versions()
    own = darwin_of(root) or darwin_of({"IOKitBuildVersion": build_version})
    if not versions:
        return None, "an atlas of no dump"
    if own is None:
        return versions[-1], ("Darwin %d, the atlas's newest, as the dump gives no Darwin version (no "
                              "IOKitBuildVersion on its root entry)" % versions[-1])
    major, whole = own
    if major in versions:
        return major, "Darwin %d, the dump's own (IOKitBuildVersion %s)" % (major, whole)
    nearest = min(versions, key=lambda v: (abs(v - major), -v))
    return major, ("Darwin %d, the atlas's nearest to the dump's Darwin %d (IOKitBuildVersion %s), which it lacks" %
                   (nearest, major, whole))


def answer_from_atlas(atlas, dump, ask, names, source):
    """Adds to NAMES what ATLAS gives for the names of ASK that NAMES lacks, and
    for the superclasses that they lead to, each up to a class that NAMES has;
    SOURCE gets where each one's superclass came from."""
    target, why = version_to_ask(atlas, dump.root, dump.build_version)
    answer = AtlasAnswer(atlas, target, why)
    if target is None:
        return answer
    # A dump that publishes its kernel's whole class dictionary tells which
    # classes that kernel had: a chain of another version through a class it
    # lacks is not this machine's, and the nearest version that fits is taken.
    fits = None
    if dump.published is not None:
        had = set(dump.published)
        had.update(chain[0] for chain, _ in dump.chains)

        def fits(superclass):
            return superclass in had or superclass in names.superclass
    for name in ask:
        path = []
        on_path = set()
        while name is not None and name not in names.superclass and name not in on_path:
            found = atlas.superclass(name, target, fits)
            if found is None:
                break
            path.append((name, found))
            on_path.add(name)
            name = found[0]
        if name is not None and name in on_path:
            # The versions' chains, taken together, make a cycle: the class that
            # closes it stays without a superclass.
            path.pop()
        for cls, (superclass, version) in reversed(path):
            names.define(cls, superclass, atlas.label, "Darwin %d" % version)
            source[cls] = "atlas Darwin %d" % version
            answer.taken[version] = answer.taken.get(version, 0) + 1
    return answer
