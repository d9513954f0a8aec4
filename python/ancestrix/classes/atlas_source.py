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
    closeness(), and candidates() for the dumps passed over); of those as near, by the superclass that most of them give
    (of as many, a root first, then the first by name). The chain taken is
    one dump's, whole: where the dump publishes its kernel's class dictionary,
    a chain through a class that the dictionary lacks (whichever source named
    that class) is not this machine's and is refused whole, and the next
    nearest dump's is tried. A link that would close a cycle, with what the
    table has already, is not taken: its class stays unknown."""
    arch = arch_of_dump(dump)
    major, why = version_to_ask(atlas, dump.root, dump.build_version, arch)
    answer = AtlasAnswer(atlas, major, why)
    if major is None:
        return answer
    target = target_of(dump, major, arch)
    rank = [closeness(d, target) for d in atlas.dumps]
    same_arch = target.arch is not None and any(d.arch == target.arch for d in atlas.dumps)
    said_of = atlas.said
    had = None
    if dump.published is not None:
        had = set(dump.published)
        had.update(c for chain, _ in dump.chains for c in chain)
    before = set(names.superclass)  # what the other sources told
    # The classes that the atlas's dumps of the dump's own version and
    # architecture know, and the machine's own: a chain of a later version
    # through a superclass that none of them knows is of a class added since,
    # and is not taken (an older version's may be of other hardware, and is).
    own_version = {i for i, d in enumerate(atlas.dumps) if d.darwin == major and
                   (target.arch is None or d.arch == target.arch)}
    of_version = None
    if own_version:
        of_version = {name for name, said in said_of.items() if not own_version.isdisjoint(said)}
        # and those that the machine itself has: its dictionary, its chains.
        of_version.update(had if had is not None else (c for chain, _ in dump.chains for c in chain))
    fit = {}
    plausible = {}

    def walk(d, name, memo, good):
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
            said = said_of.get(cls)
            if cls in before or said is None or d not in said:
                break
            cls = said[d]
        for c in path:
            memo[(d, c)] = result
        return result

    def fits(d, name):
        """Whether dump D's chain from NAME up keeps to the dictionary."""
        return had is None or walk(d, name, fit, had.__contains__)

    top = {}

    def end_of(cls):
        """Where CLS's ancestors in NAMES end: a root class, or a class whose
        superclass is still unknown."""
        path = []
        while True:
            up = top.get(cls)
            if up is None:
                if cls not in names.superclass or names.superclass[cls] is None:
                    break
                up = names.superclass[cls]
            path.append(cls)
            cls = up
        for c in path:
            top[c] = cls
        return cls

    def candidates(name):
        """(superclass, the dumps that give it) for NAME, nearest first."""
        said = said_of[name]
        if same_arch:
            # Where the atlas has dumps of the machine's architecture, one of
            # another answers only of the machine's own version or an older
            # one: a later one's drivers, on other hardware, are the least
            # like this machine's.
            said = {d: s for d, s in said.items() if atlas.dumps[d].arch in (target.arch, "unknown") or
                    atlas.dumps[d].darwin <= major}
        if of_version is not None:
            # A chain of a later version through a superclass that the
            # machine's own version does not know: of a class added since.
            said = {d: s for d, s in said.items() if s is None or atlas.dumps[d].darwin <= major or
                    walk(d, s, plausible, of_version.__contains__)}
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

    def take(d, name):
        """Defines dump D's chain from NAME up to a class that NAMES has; the
        class where D stops telling, left to answer, or None."""
        chain = []
        on_chain = set()
        cls = name
        while cls is not None and cls not in names.superclass and cls not in on_chain:
            said = said_of.get(cls)
            if said is None or d not in said:
                break
            on_chain.add(cls)
            chain.append((cls, said[d]))
            cls = said[d]
        rest = None
        if cls is not None and (cls in on_chain or (cls in names.superclass and end_of(cls) in on_chain)):
            chain.pop()  # the link that would close a cycle
        elif cls is not None and cls not in names.superclass:
            rest = cls
        version = atlas.dumps[d].darwin
        for c, superclass in reversed(chain):
            names.define(c, superclass, atlas.label, "Darwin %d" % version)
            source[c] = "atlas Darwin %d" % version
            answer.taken[version] = answer.taken.get(version, 0) + 1
        return rest

    for name in ask:
        while name is not None and name not in names.superclass and name in said_of:
            chosen = None
            for dumps in candidates(name):
                chosen = next((d for d in dumps if fits(d, name)), None)
                if chosen is not None:
                    break
            name = None if chosen is None else take(chosen, name)
    return answer
