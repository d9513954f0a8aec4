# The class atlas as the last source of superclasses: it answers only for the
# classes that no other source told, from the dumps nearest to the dumped
# machine, and so never disagrees with another source.
from .atlas import Target, arch_of, closeness, darwin_of, model_of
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


def version_to_ask(atlas, root, build_version=None, arch=None):
    """The Darwin major version to ask ATLAS for, and a text that says why: the
    dump's own (its root's IOKitBuildVersion), or the nearest that the atlas
    has of the machine's architecture ARCH where it has any (of two as near,
    the newer), or without a version the atlas's newest."""
    versions = atlas.versions()
    of_arch = sorted({d.darwin for d in atlas.dumps if d.arch == arch})
    if of_arch:
        versions = of_arch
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


def arch_of_dump(dump):
    build = dump.root.get("IOKitBuildVersion") if isinstance(dump.root, dict) else None
    return arch_of(build if isinstance(build, str) else dump.build_version,
                   {c for chain, _ in dump.chains for c in chain})


def target_of(dump, major, arch):
    """The machine that DUMP is of, as the atlas is asked about it."""
    own = darwin_of(dump.root) or darwin_of({"IOKitBuildVersion": dump.build_version})
    return Target(major, own[1] if own else None, model_of(dump.root), arch)


def answer_from_atlas(atlas, dump, ask, names, source):
    """Adds to NAMES what ATLAS gives for the names of ASK that NAMES lacks, and
    for the superclasses that they lead to, each up to a class that NAMES has;
    SOURCE gets where each one's superclass came from.

    Each class is answered by the dumps nearest to the dumped machine (see
    closeness(), and Asking.candidates() for the dumps passed over); of those
    as near, by the superclass that most of them give (of as many, a root
    first, then the first by name). The chain taken is one dump's, whole:
    where the dump publishes its kernel's class dictionary, a chain through a
    class that the dictionary lacks (whichever source named that class) is not
    this machine's and is refused whole, and the next nearest dump's is tried.
    A link that would close a cycle, with what the table has already, is not
    taken: its class stays unknown. So does a class that no dump of the
    machine's own version and architecture tells, whose superclass its nearest
    older and its nearest newer dumps of that architecture give differently
    (see Asking.changed_around()): a chain taken stops below it."""
    arch = arch_of_dump(dump)
    major, why = version_to_ask(atlas, dump.root, dump.build_version, arch)
    answer = AtlasAnswer(atlas, major, why)
    if major is not None:
        asking = Asking(atlas, dump, target_of(dump, major, arch), names, source, answer)
        for name in ask:
            asking.ask(name)
    return answer


class Asking:
    """One dump's questions to the atlas: what the machine is, and what has
    been learnt of the atlas's chains for it."""

    def __init__(self, atlas, dump, target, names, source, answer):
        self.atlas = atlas
        self.target = target
        self.names = names
        self.source = source
        self.answer = answer
        self.said_of = atlas.said
        self.rank = [closeness(d, target) for d in atlas.dumps]
        self.same_arch = target.arch is not None and any(d.arch == target.arch for d in atlas.dumps)
        self.had = None  # the classes that the machine's kernel has, where the dump tells them
        if dump.published is not None:
            self.had = set(dump.published)
            self.had.update(c for chain, _ in dump.chains for c in chain)
        self.before = set(names.superclass)  # what the other sources told
        # The classes that the atlas's dumps of the dump's own version and
        # architecture know, and the machine's own: a chain of a later version
        # through a superclass that none of them knows is of a class added
        # since, and is not taken (an older version's may be of other
        # hardware, and is).
        own_version = {i for i, d in enumerate(atlas.dumps) if d.darwin == target.darwin and
                       (target.arch is None or d.arch == target.arch)}
        self.of_version = None
        if own_version:
            self.of_version = {name for name, said in self.said_of.items() if not own_version.isdisjoint(said)}
            # and those that the machine itself has: its dictionary, its chains.
            self.of_version.update(self.had if self.had is not None else
                                   (c for chain, _ in dump.chains for c in chain))
        # What has been worked out, by walk(), changed_around() and end_of().
        self.fit = {}
        self.plausible = {}
        self.between = {}
        self.top = {}

    def ask(self, name):
        """Answers NAME and the superclasses it leads to, as far as the atlas
        tells them."""
        names = self.names
        while name is not None and name not in names.superclass and name in self.said_of:
            chosen = None
            for dumps in self.candidates(name):
                chosen = next((d for d in dumps if self.fits(d, name)), None)
                if chosen is not None:
                    break
            rest = None if chosen is None else self.take(chosen, name)
            name = None if rest == name else rest  # nothing taken: it stays unknown

    def walk(self, d, name, memo, good):
        """Whether each class of dump D's chain from NAME up is GOOD, each
        class walked past once for D."""
        path = []
        on_path = set()
        cls = name
        result = True
        while cls is not None and cls not in on_path:
            known = memo.get((d, cls))
            if known is not None:
                result = known
                break
            path.append(cls)
            on_path.add(cls)
            if not good(cls):
                result = False
                break
            said = self.said_of.get(cls)
            if cls in self.before or said is None or d not in said:
                break
            cls = said[d]
        for c in path:
            memo[(d, c)] = result
        return result

    def side(self, d):
        """Whether dump D is of an older Darwin major than the machine (-1), a
        newer (1) or its own (0)."""
        darwin = self.atlas.dumps[d].darwin
        return (darwin > self.target.darwin) - (darwin < self.target.darwin)

    def changed_around(self, cls):
        """Whether CLS changed superclass between the machine's nearest older
        and nearest newer dumps of its architecture, none of its own version
        telling it: which side the machine is on is not known."""
        known = self.between.get(cls)
        if known is None:
            dumps = self.atlas.dumps
            said = self.said_of.get(cls, {})
            mine = [d for d in said if self.target.arch is None or dumps[d].arch == self.target.arch]
            older = [d for d in mine if self.side(d) < 0]
            newer = [d for d in mine if self.side(d) > 0]
            known = False
            if older and newer and len(older) + len(newer) == len(mine):
                last = max(dumps[d].darwin for d in older)
                first = min(dumps[d].darwin for d in newer)
                known = {said[d] for d in older if dumps[d].darwin == last}.isdisjoint(
                    said[d] for d in newer if dumps[d].darwin == first)
            self.between[cls] = known
        return known

    def fits(self, d, name):
        """Whether dump D's chain from NAME up keeps to the dictionary."""
        return self.had is None or self.walk(d, name, self.fit, self.had.__contains__)

    def end_of(self, cls):
        """Where CLS's ancestors in NAMES end: a root class, or a class whose
        superclass is still unknown."""
        superclass = self.names.superclass
        path = []
        while True:
            up = self.top.get(cls)
            if up is None:
                if cls not in superclass or superclass[cls] is None:
                    break
                up = superclass[cls]
            path.append(cls)
            cls = up
        for c in path:
            self.top[c] = cls
        return cls

    def candidates(self, name):
        """(superclass, the dumps that give it) for NAME, nearest first."""
        dumps = self.atlas.dumps
        major = self.target.darwin
        said = self.said_of[name]
        if self.same_arch:
            # Where the atlas has dumps of the machine's architecture, one of
            # another answers only of the machine's own version or an older
            # one: a later one's drivers, on other hardware, are the least
            # like this machine's.
            said = {d: s for d, s in said.items() if dumps[d].arch in (self.target.arch, "unknown") or
                    dumps[d].darwin <= major}
        if self.of_version is not None:
            # A chain of a later version through a superclass that the
            # machine's own version does not know: of a class added since.
            said = {d: s for d, s in said.items() if s is None or dumps[d].darwin <= major or
                    self.walk(d, s, self.plausible, self.of_version.__contains__)}
        rank = self.rank
        order = sorted(said, key=lambda d: (rank[d], d))
        i = 0
        while i < len(order):
            j = i
            while j < len(order) and rank[order[j]] == rank[order[i]]:
                j += 1
            votes = {}
            for d in order[i:j]:
                votes.setdefault(said[d], []).append(d)
            for superclass in sorted(votes, key=lambda s: (-len(votes[s]), s is not None, s or "")):
                yield votes[superclass]
            i = j

    def take(self, d, name):
        """Defines dump D's chain from NAME up to a class that NAMES has; the
        class where D stops telling, left to answer, or None."""
        names = self.names
        chain = []
        on_chain = set()
        cls = name
        while cls is not None and cls not in names.superclass and cls not in on_chain and \
                not self.changed_around(cls):
            said = self.said_of.get(cls)
            if said is None or d not in said:
                break
            on_chain.add(cls)
            chain.append((cls, said[d]))
            cls = said[d]
        rest = None
        if cls is not None and (cls in on_chain or (cls in names.superclass and self.end_of(cls) in on_chain)):
            chain.pop()  # the link that would close a cycle
        elif cls is not None and cls not in names.superclass:
            rest = cls
        version = self.atlas.dumps[d].darwin
        taken = self.answer.taken
        for c, superclass in reversed(chain):
            names.define(c, superclass, self.atlas.label, "Darwin %d" % version)
            self.source[c] = "atlas Darwin %d" % version
            taken[version] = taken.get(version, 0) + 1
        return rest
