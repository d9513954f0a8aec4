#!/usr/bin/python3
# ancestrix-view's pages in a real browser (Debian's chromium, driven by its
# chromedriver through Debian's python3-selenium, headless): a small machine
# written as the registry explorer's archive is turned into a page, opened
# from file://, and used as a person would: the tree opened, the keyboard,
# search of every kind, a result's pane, a link to one entry, two registries
# side by side; and a dump whose names and values are markup and script runs
# none of it. Every wait is for a state of the page, never for a time.
#
#   /usr/bin/python3 view_test.py [unittest names] --view PATH
# Exits with 77 (skipped) only when chromium, chromedriver or selenium is
# missing, and not in CI (CI=true), which installs them.
import argparse
import gzip
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from cut_pipe import LONG_OUTPUT, run_into_cut_pipe
from keyed_archive import KeyedArchive

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

ARGS = None
CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
WAIT = 60   # seconds before a state that never comes fails the test

SERVICE = ["IOService", "IORegistryEntry", "OSObject"]


# A machine: entries by name, each its class chain, location, properties and
# children by plane; an entry may be a child of several.
class Machine:
    def __init__(self):
        self.entries = []
        self.children = {}   # (entry, plane): [entries]

    def add(self, name, chain, loc=None, bundle=None, marks=(), **props):
        e = {"name": name, "chain": chain, "loc": loc, "bundle": bundle, "props": props, "marks": marks}
        self.entries.append(e)
        return e

    def link(self, parent, child, plane="IOService"):
        self.children.setdefault((id(parent), plane), []).append(child)

    def archive(self, planes=("IOService", "IODeviceTree")):
        """The registry explorer's .ioreg of the machine."""
        archive = KeyedArchive()
        add, array, dictionary = archive.add, archive.array, archive.dictionary
        rex = archive.archived_class("RexRegistryEntry")
        refs = {id(e): add(None) for e in self.entries}
        parents = {}
        for (parent, plane), kids in self.children.items():
            for k in kids:
                parents.setdefault((id(k), plane), []).append(parent)
        by_id = {id(e): e for e in self.entries}
        for e in self.entries:
            location = add(e["loc"]) if e["loc"] else plistlib.UID(0)
            in_planes = [p for p in planes if (id(e), p) in self.children or (id(e), p) in parents or
                         e is self.entries[0]]
            archive.place(refs[id(e)], {
                "$class": rex, "name": add(e["name"]), "location": location,
                "bundleID": add(e["bundle"]) if e["bundle"] else plistlib.UID(0),
                "inheritance": array(add(c) for c in e["chain"]),
                "properties": plistlib.dumps(e["props"], fmt=plistlib.FMT_XML, sort_keys=False),
                "childrenInPlanes": dictionary([(p, array(refs[id(c)] for c in self.children.get((id(e), p), [])))
                                                for p in in_planes]),
                "parentsInPlanes": dictionary([(p, array(refs[id(by_id[q])] for q in parents.get((id(e), p), [])))
                                               for p in in_planes]),
                "namesInPlanes": dictionary([(p, add(e["name"])) for p in in_planes]),
                "locationsInPlanes": dictionary([(p, location) for p in in_planes] if e["loc"] else []),
                "isRegistryRoot": e is self.entries[0], "isActive": "terminated" not in e["marks"],
                "isNew": "new" in e["marks"], "entryTag": 1, "kernelRetainCount": 1})
        store = add({"$class": archive.archived_class("RexDataStore"), "dataStoreVersion": 1,
                     "registryPlanes": array([add(p) for p in planes]), "registryEntries": array(refs.values())})
        return archive.bytes(store)


BIG = (1 << 64) - 1  # more than a double holds exactly


def machine(old=True):
    m = Machine()
    root = m.add("Root", ["IORegistryEntry", "OSObject"], bundle="com.apple.kernel",
                 IOKitBuildVersion="Darwin Kernel Version 17.7.0: test",
                 IOKitDiagnostics={"Classes": {"IORegistryEntry": 1, "IOService": 9, "IOMedia": 2}})
    mac = m.add("Mac", ["IOPlatformExpertDevice"] + SERVICE, loc="0", model=b"Mac-1\0")
    pci = m.add("PCI0", ["IOPCIBridge"] + SERVICE, loc="0")
    # Keys in an order that no sorting gives, some of them numbers.
    gfx = m.add("GFX0", ["IOPCIDevice"] + SERVICE, loc="2", bundle="com.apple.iokit.IOPCIFamily",
                **{"zeta": 1, "vendor-id": b"\x86\x80\x00\x00", "10": "ten", "2": "two", "alpha": True,
                   "big": BIG if old else BIG - 1, "nested": {"list": [1, {"deep": "x"}]}})
    disk = m.add("Disk", ["IOMedia", "IOStorage"] + SERVICE, Size=500107862016)
    disk2 = m.add("Disk", ["IOMedia", "IOStorage"] + SERVICE, Size=1 if old else 2)
    # Two entries whose properties are one blob of the archive.
    kbd = m.add("Keyboard", ["IOHIDKeyboard", "IOHIDDevice"] + SERVICE, loc="1", HIDKind=1)
    mouse = m.add("Mouse", ["IOHIDPointing", "IOHIDDevice"] + SERVICE, loc="3", HIDKind=1)
    hid = m.add("IOHIDSystem", ["IOHIDSystem"] + SERVICE, marks=("new",) if old else ())
    hid_child = m.add("IOHIDUserClient", ["IOHIDUserClient", "IOUserClient"] + SERVICE)
    m.link(root, mac)
    m.link(mac, pci)
    m.link(pci, gfx)
    m.link(mac, disk)
    m.link(mac, disk2)
    m.link(mac, kbd)
    m.link(mac, mouse)
    m.link(kbd, hid)
    m.link(mouse, hid)
    m.link(hid, hid_child)
    if old:
        m.link(mac, m.add("Gone", ["IOGone"] + SERVICE))
    else:
        m.link(mac, m.add("Fresh", ["IOFresh"] + SERVICE, loc="9"))
    # The device tree plane: another tree over some of the same entries.
    dt = m.add("device-tree", ["IOPlatformExpertDevice"] + SERVICE)
    m.link(root, dt, "IODeviceTree")
    m.link(dt, pci, "IODeviceTree")
    return m


def hostile():
    m = Machine()
    payloads = ["<script>window.__pwned=1</script>", "</script><script>window.__pwned=2</script>",
                "<!--", "<img src=x onerror=\"window.__pwned=3\">", "javascript:window.__pwned=4",
                "a\u2028b\u2029c", "]]></string>", "&lt;b&gt;"]
    root = m.add("Root", ["IORegistryEntry", "OSObject"])
    mac = m.add("<img src=x onerror=\"window.__pwned=5\">", ["IOPlatformExpertDevice"] + SERVICE)
    m.link(root, mac)
    for i, p in enumerate(payloads):
        m.link(mac, m.add(p, [p.replace("\u2028", "").replace("\u2029", "")[:60] or "X"] + SERVICE,
                          loc=str(i), **{p: p, "data": p.encode("utf-8")}))
    return m, payloads


def sourced_snapshot():
    """A snapshot whose classes' superclasses came from each kind of source,
    one of them from none."""
    return plistlib.dumps({"Classes": {
        "OSObject": {}, "IORegistryEntry": {"Superclass": "OSObject", "SuperclassSource": "dump"},
        "IOService": {"Superclass": "IORegistryEntry", "SuperclassSource": "atlas Darwin 9"},
        "IOFoo": {"Superclass": "IOService", "SuperclassSource": "classes mac-classes.txt"},
        "IOBar": {"Unknown": True}},
        "Registry": {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                     "IORegistryEntryChildren": [{"IOObjectClass": "IOFoo", "IORegistryEntryName": "Foo"},
                                                 {"IOObjectClass": "IOBar", "IORegistryEntryName": "Bar"}]}},
        fmt=plistlib.FMT_XML)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    arguments = ["--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--window-size=1400,900",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="view-test-profile.")]
    if os.geteuid() == 0:
        arguments.append("--no-sandbox")   # Chromium refuses to run as root in its sandbox
    for a in arguments:
        options.add_argument(a)
    return webdriver.Chrome(service=Service(DRIVER), options=options), arguments[-2 if os.geteuid() == 0 else -1]


class ViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="view-test.")
        cls.driver, profile = browser()
        cls.profile = profile.split("=", 1)[1]

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def page(self, *dumps, name="page.html"):
        """The page of DUMPS (bytes each), written by ancestrix-view."""
        paths = [self.write("%s.%d.ioreg" % (name, i), d) for i, d in enumerate(dumps)]
        out = os.path.join(self.dir, name)
        done = subprocess.run([ARGS.view, "-o", out] + paths, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stdout, b"")
        return out

    def open(self, page, fragment=""):
        d = self.driver
        d.get("about:blank")
        d.get("file://" + page + fragment)
        self.until(lambda d: d.execute_script("return document.body && document.body.getAttribute('data-ready')"),
                   "the page to be ready")

    def until(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT).until(condition)
        except TimeoutException:
            self.fail("waited %d s for %s" % (WAIT, what))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def row(self, path):
        return self.until(lambda d: d.find_elements(By.CSS_SELECTOR, ".row[data-path='%s']" % css(path)),
                          "the row of %s" % path)[0]

    def rows(self):
        return self.js("return Array.from(document.querySelectorAll('#tree .row')).map(r => r.dataset.path)")

    def pane(self):
        """The pane's facts, as {label: text}, and its name."""
        return self.js("""
            var out = {};
            document.querySelectorAll('#pane .entry').forEach(function (e, i) {
              var f = {name: (e.querySelector('h2') || {}).textContent};
              e.querySelectorAll('.facts tr').forEach(function (tr) {
                f[tr.querySelector('th').textContent] = tr.querySelector('td').textContent; });
              out[e.dataset.side] = f; });
            return out;""")

    def outline_rows(self, side="a"):
        return self.js("""return Array.from(document.querySelectorAll('#pane .entry[data-side="%s"] .orow'))
            .sort((x, y) => parseInt(x.style.top) - parseInt(y.style.top)).map(r => r.textContent);""" % side)

    def search(self, query, regex=False):
        d = self.driver
        box = d.find_element(By.ID, "re")
        if box.is_selected() != regex:
            box.click()
        q = d.find_element(By.ID, "q")
        q.clear()
        q.send_keys(query)
        # The page says what it searched for last: the results are those of QUERY.
        self.until(lambda d: self.js("return document.body.getAttribute('data-searched')") == query and
                   self.js("return !document.getElementById('results').hidden"), "the results of %s" % query)
        return self.js("return Array.from(document.querySelectorAll('#results li.result')).map(l => l.textContent)")

    # ---- One registry --------------------------------------------------------

    def test_open_expand_and_the_keyboard(self):
        page = self.page(machine().archive())
        self.open(page)
        # The root and the platform device open; the rows below a closed node
        # are not made until it opens.
        self.assertEqual(self.rows()[:3], ["IOService:", "IOService:/", "IOService:/PCI0@0"])
        self.assertNotIn("IOService:/PCI0@0/GFX0@2", self.rows())
        self.row("IOService:/PCI0@0").find_element(By.CSS_SELECTOR, ".tw").click()
        self.row("IOService:/PCI0@0/GFX0@2")
        # Siblings of one name told apart as the model tells them.
        self.assertIn("IOService:/Disk", self.rows())
        self.assertIn("IOService:/Disk\\[2]", self.rows())
        # The planes the dump holds, each a tab.
        tabs = self.js("return Array.from(document.querySelectorAll('#planes button')).map(b => b.textContent)")
        self.assertIn("IOService", tabs)
        # The arrows: down moves, right opens then enters, left goes back up.
        self.row("IOService:/").click()
        tree = self.driver.find_element(By.ID, "tree")
        tree.send_keys(Keys.ARROW_DOWN)
        self.until(lambda d: self.selected() == "IOService:/PCI0@0", "the arrow down")
        tree.send_keys(Keys.ARROW_DOWN)
        self.until(lambda d: self.selected() == "IOService:/PCI0@0/GFX0@2", "the second arrow down")
        tree.send_keys(Keys.ARROW_LEFT)
        self.until(lambda d: self.selected() == "IOService:/PCI0@0", "the arrow left")
        tree.send_keys(Keys.ARROW_LEFT)
        self.until(lambda d: "IOService:/PCI0@0/GFX0@2" not in self.rows(), "the node to close")
        tree.send_keys(Keys.ARROW_RIGHT)
        self.until(lambda d: "IOService:/PCI0@0/GFX0@2" in self.rows(), "the node to open")
        tree.send_keys(Keys.ARROW_RIGHT)
        self.until(lambda d: self.selected() == "IOService:/PCI0@0/GFX0@2", "the arrow right")
        self.assertEqual(self.pane()["a"]["Class"], "IOPCIDevice")
        # / goes to the search.
        tree.send_keys("/")
        self.until(lambda d: self.js("return document.activeElement.id") == "q", "the search box to have focus")

    def selected(self):
        return self.js("var r = document.querySelector('#tree .row.sel'); return r && r.dataset.path")

    def test_search_of_each_kind_and_a_result_pane(self):
        page = self.page(machine().archive())
        self.open(page)
        cases = [
            # query, regular expression, a result that must be listed (its text holds all of these)
            ("GFX", False, ["GFX0@2", "name"]),
            ("iopcidev", False, ["GFX0@2", "class IOPCIDevice"]),
            ("IOStorage", False, ["Disk", "class IOMedia, a subclass of IOStorage"]),
            ("IOHIDDevice", False, ["Keyboard@1", "a subclass of IOHIDDevice"]),
            ("vendor", False, ["GFX0@2", "key vendor-id"]),
            ("0x8086", False, ["GFX0@2", "value of vendor-id", "0x8086"]),
            ("18446744073709551615", False, ["value of big"]),
            ("0xffffffffffffffff", False, ["value of big"]),
            ("deep", False, ["key nested.list[1].deep"]),
            ("HIDKind", False, ["Keyboard@1", "key HIDKind"]),
            ("HIDKind", False, ["Mouse@3", "key HIDKind"]),
            (r"^GFX\d@", True, ["GFX0@2", "name"]),
            (r"IOHID(Keyboard|Pointing)$", True, ["Mouse@3", "class IOHIDPointing"]),
        ]
        for query, regex, want in cases:
            with self.subTest(query=query):
                results = self.search(query, regex)
                self.assertTrue(any(all(w in r for w in want) for r in results), results)
        # What matches nothing lists nothing; a bad expression says so.
        self.assertEqual(self.search("no such thing at all"), [])
        self.search("GFX", regex=True)
        q = self.driver.find_element(By.ID, "q")
        q.clear()
        q.send_keys("(")
        self.until(lambda d: "not a regular expression" in self.js("return document.getElementById('status').textContent"),
                   "the message on a bad expression")
        # A result opens its entry: its pane, the tree opened to it.
        results = self.search("0x8086")
        self.driver.find_elements(By.CSS_SELECTOR, "#results li.result")[
            [i for i, r in enumerate(results) if "vendor-id" in r][0]].click()
        self.until(lambda d: self.pane().get("a", {}).get("name") == "GFX0@2", "the result's pane")
        pane = self.pane()["a"]
        self.assertEqual(pane["Class"], "IOPCIDevice")
        self.assertIn("IOPCIDevice \u2192 IOService \u2192 IORegistryEntry \u2192 OSObject", pane["Chain"])
        self.assertIn("from the dump", pane["Chain"])
        self.assertEqual(pane["Bundle"], "com.apple.iokit.IOPCIFamily")
        self.assertTrue(pane["Path"].startswith("IOService:/PCI0@0/GFX0@2"), pane["Path"])
        self.assertIn("found by search", pane["Opened"])
        self.assertEqual(self.selected(), "IOService:/PCI0@0/GFX0@2")
        rows = self.outline_rows()
        # The keys in the dump's order, numbers in decimal and hex, data with
        # its ASCII and its number, a large integer exact.
        self.assertEqual([r.split(" = ")[0].strip("\u25be\u25b8 ") for r in rows[:7]],
                         ["zeta", "vendor-id", "10", "2", "alpha", "big", "nested"])
        self.assertIn("zeta = 1 (0x1)", rows[0])
        self.assertIn("<86800000>", rows[1])
        self.assertIn("= 32902 (0x8086, little-endian)", rows[1])
        self.assertIn("big = 18446744073709551615 (0xffffffffffffffff)", rows[5])
        self.assertIn("[1] = {1 key}", rows[9])
        self.assertIn("deep = \"x\"", rows[10])

    def test_a_huge_value_is_drawn_as_it_scrolls(self):
        m = Machine()
        root = m.add("Root", ["IORegistryEntry", "OSObject"])
        big = m.add("Big", ["IOHIDDevice"] + SERVICE, Elements=[{"Usage": i, "Page": 7} for i in range(5000)])
        m.link(root, big)
        self.open(self.page(m.archive(), name="huge.html"), "#" + urllib.parse.quote("IOService:/", safe=""))
        self.until(lambda d: self.pane().get("a", {}).get("name") == "Big", "the pane of the entry")
        count = self.js("return document.querySelector('#pane .outline').rowCount()")
        self.assertEqual(count, 1 + 5000 * 3)
        drawn = len(self.outline_rows())
        self.assertLess(drawn, 200)
        self.js("var o = document.querySelector('#pane .outline'); o.scrollTop = o.scrollHeight;")
        self.until(lambda d: any(r.strip().startswith("Page = 7") for r in self.outline_rows()) and
                   any("[4999]" in r for r in self.outline_rows()), "the last rows to be drawn")
        self.assertLess(len(self.outline_rows()), 200)

    def test_data_is_read_in_the_machines_byte_order(self):
        # A PowerPC kernel's registry holds its numbers big-endian; every other
        # (i386, x86_64, arm64) little-endian.
        for build, order, number in (("root:xnu-792.24.17~1/RELEASE_PPC", "big", "= 32902 (0x8086, big-endian)"),
                                     ("root:xnu-1228.15.4~1/RELEASE_I386", "little",
                                      "= 2256535552 (0x86800000, little-endian)")):
            with self.subTest(order=order):
                m = Machine()
                root = m.add("Root", ["IORegistryEntry", "OSObject"],
                             IOKitBuildVersion="Darwin Kernel Version 8.11.0: " + build)
                m.link(root, m.add("Dev", ["IOService", "IORegistryEntry", "OSObject"],
                                   **{"vendor-id": b"\x00\x00\x80\x86"}))
                page = self.page(m.archive(planes=("IOService",)), name="order-%s.html" % order)
                self.assertEqual(page_data(page)["regs"][0]["order"], order)
                self.open(page, "#" + urllib.parse.quote("IOService:/", safe=""))
                self.until(lambda d: self.pane().get("a", {}).get("name") == "Dev", "the entry's pane")
                self.assertIn(number, self.outline_rows()[0])

    def test_a_chain_says_where_it_came_from_or_that_it_is_unknown(self):
        page = self.page(sourced_snapshot(), name="sourced.html")
        for path, name, chain in (
                ("IOService:/", "Foo", "IOFoo \u2192 IOService \u2192 IORegistryEntry \u2192 OSObject  (from a class "
                 "file (mac-classes.txt); the atlas of Darwin 9; the dump (by the snapshot); the snapshot's class table)"),
                ("IOService:/Bar", "Bar", "IOBar \u2192 superclass unknown  (unknown: no source tells it)")):
            with self.subTest(path=path):
                self.open(page, "#" + urllib.parse.quote(path, safe=""))
                self.until(lambda d: self.pane().get("a", {}).get("name") == name, "the pane of %s" % path)
                self.assertEqual(self.pane()["a"]["Chain"], chain)
                self.assertEqual(self.pane()["a"]["Bundle"], "not told")

    def test_a_link_opens_an_entry_under_its_second_parent(self):
        page = self.page(machine().archive())
        path = "IOService:/Mouse@3/IOHIDSystem/IOHIDUserClient"
        self.open(page, "#" + urllib.parse.quote(path, safe=""))
        self.until(lambda d: self.pane().get("a", {}).get("name") == "IOHIDUserClient", "the linked entry's pane")
        pane = self.pane()["a"]
        self.assertTrue(pane["Path"].startswith(path), pane["Path"])
        self.assertIn("opened by the link", pane["Opened"])
        self.assertEqual(self.selected(), path)
        # The copy button hands the clipboard the path alone, not the pane's
        # text around it (the clipboard stands in, as a headless browser may
        # refuse a page the real one).
        self.js("""window.copied = null; navigator.clipboard.writeText = function (t) {
                     window.copied = t; return Promise.resolve(); };""")
        self.driver.find_element(By.CSS_SELECTOR, "#pane .entry[data-side='a'] button.copy").click()
        self.until(lambda d: self.js("return window.copied") is not None, "the copy button's text")
        self.assertEqual(self.js("return window.copied"), path)
        self.until(lambda d: d.find_element(By.CSS_SELECTOR, "#pane .entry[data-side='a'] button.copy").text ==
                   "copied", "the copy button to say so")
        # The tree is opened there, under the second parent; the entry with
        # two parents stands under the first as well, and says so.
        self.assertIn("IOService:/Mouse@3/IOHIDSystem", self.rows())
        self.assertNotIn("IOService:/Keyboard@1/IOHIDSystem/IOHIDUserClient", self.rows())
        self.assertIn("2 parents", self.row("IOService:/Mouse@3/IOHIDSystem").text)
        self.row("IOService:/Mouse@3/IOHIDSystem").click()
        self.until(lambda d: self.pane()["a"].get("name") == "IOHIDSystem", "the pane of the shared entry")
        self.assertIn("2 in IOService", self.pane()["a"]["Parents"])
        self.assertIn("new", self.pane()["a"]["Marked"])
        # A link within the page goes there too; one to no entry says so.
        self.driver.get("file://" + page + "#" + urllib.parse.quote("IOService:/PCI0@0/GFX0@2", safe=""))
        self.until(lambda d: self.pane()["a"].get("name") == "GFX0@2", "the second link's pane")
        self.driver.get("file://" + page + "#" + urllib.parse.quote("IOService:/Nothing", safe=""))
        self.until(lambda d: "no entry at IOService:/Nothing" in
                   self.js("return document.getElementById('status').textContent"), "the message on a bad link")
        # Another plane, by its own paths.
        self.driver.get("file://" + page + "#" + urllib.parse.quote("IODeviceTree:/PCI0@0", safe=""))
        self.until(lambda d: self.selected() == "IODeviceTree:/PCI0@0", "the device tree's entry")

    # ---- Two registries --------------------------------------------------------

    def test_two_registries_side_by_side(self):
        page = self.page(machine(True).archive(), machine(False).archive(), name="two.html")
        self.open(page)
        panes = self.pane()
        self.assertEqual(set(panes), {"a", "b"})
        rows = self.rows()
        self.assertIn("IOService:/Gone", rows)
        self.assertIn("IOService:/Fresh@9", rows)
        self.assertIn("removed", self.row("IOService:/Gone").get_attribute("class"))
        self.assertIn("added", self.row("IOService:/Fresh@9").get_attribute("class"))
        self.assertIn("props", self.row("IOService:/Disk\\[2]").get_attribute("class"))
        listed = self.js("""return Array.from(document.querySelectorAll('#diffs li a'))
            .map(a => [a.closest('details').querySelector('summary').textContent, a.textContent,
                       a.parentNode.textContent, decodeURIComponent(a.getAttribute('href').slice(1))]);""")
        kinds = {(k.split(" (")[0], text) for k, text, _, _ in listed}
        self.assertIn(("Entries added", "IOService:/Fresh@9"), kinds)
        self.assertIn(("Entries removed", "IOService:/Gone"), kinds)
        changed = [whole for k, _, whole, _ in listed if k.startswith("Properties changed")]
        self.assertTrue(any("IOService:/PCI0@0/GFX0@2" in c and "big" in c for c in changed), changed)
        self.assertTrue(any("IOService:/Disk\\[2]" in c and "Size" in c for c in changed), changed)
        # A listed item is a link to its entry, both sides shown.
        self.js("document.querySelectorAll('#diffs details').forEach(d => { d.open = true; });")
        link = [a for a in self.driver.find_elements(By.CSS_SELECTOR, "#diffs li a")
                if a.text == "IOService:/PCI0@0/GFX0@2"][0]
        link.click()
        self.until(lambda d: self.pane().get("a", {}).get("name") == "GFX0@2" and
                   self.pane().get("b", {}).get("name") == "GFX0@2", "both panes of the entry")
        old_rows, new_rows = self.outline_rows("a"), self.outline_rows("b")
        self.assertIn("big = 18446744073709551615", old_rows[5])
        self.assertIn("big = 18446744073709551614", new_rows[5])
        self.assertTrue(self.js("""return document.querySelectorAll('#pane .entry[data-side="b"] .orow.changed')
            .length > 0"""))
        # An entry that one side lacks: that side says so.
        self.driver.get("file://" + page + "#" + urllib.parse.quote("IOService:/Gone", safe=""))
        self.until(lambda d: self.pane().get("a", {}).get("name") == "Gone", "the removed entry")
        self.assertIn("No entry at IOService:/Gone", self.js(
            "return document.querySelector('#pane .entry[data-side=\"b\"]').textContent"))

    # ---- Hostile input ---------------------------------------------------------

    def test_a_hostile_dump_runs_no_script_and_keeps_its_data(self):
        m, payloads = hostile()
        page = self.page(m.archive(), name="hostile.html")
        self.open(page)
        self.row("IOService:/").click()
        # Every entry made, every pane drawn, every search run: nothing that
        # the dump holds ever runs.
        for i in range(len(payloads)):
            self.js("arguments[0].click()", self.driver.find_elements(By.CSS_SELECTOR, "#tree .row")[2 + i])
        for p in payloads:
            self.search(p[:12])
        self.assertIsNone(self.js("return window.__pwned === undefined ? null : window.__pwned"))
        # The data element is whole: it parses, and holds every entry and name.
        data = self.js("return JSON.parse(document.getElementById('registry-data').textContent)")
        self.assertEqual(len(data["regs"][0]["e"]), len(payloads) + 2)
        names = [e.get("n") for e in data["regs"][0]["e"]]
        for i, p in enumerate(payloads):
            self.assertIn("%s@%d" % (p, i), names)
        # The page holds its own two scripts and nothing else that was made
        # of the data: no image, no other script, no link but to its entries.
        self.assertEqual(self.js("return document.scripts.length"), 2)
        self.assertEqual(self.js("return document.images.length"), 0)
        self.assertEqual(self.js("""return Array.from(document.querySelectorAll('a'))
            .filter(a => !a.getAttribute('href').startsWith('#')).length"""), 0)
        # The names are shown as text, whole.
        shown = self.js("return document.getElementById('tree').textContent")
        for p in payloads:
            self.assertIn(p.split("\u2028")[0], shown)
        # Nothing was asked of the network or of another file.
        self.assertEqual(self.js("return performance.getEntriesByType('resource').length"), 0)
        csp = self.js("return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content")
        self.assertIn("default-src 'none'", csp)
        self.assertNotIn("unsafe", csp)

    def test_the_policy_forbids_what_the_page_does_not_carry(self):
        # A script that the page did not bring (not of its hash) is refused,
        # and so is a request for any other file: the policy is in force.
        page = self.page(machine().archive(), name="policy.html")
        self.open(page)
        self.js("""
            window.__injected = 0;
            var s = document.createElement('script'); s.textContent = 'window.__injected = 1;';
            document.body.appendChild(s);
            window.__fetch = 'pending';
            fetch('page.html').then(function () { window.__fetch = 'loaded'; },
                                    function () { window.__fetch = 'refused'; });""")
        self.until(lambda d: self.js("return window.__fetch") != "pending", "the fetch to end")
        self.assertEqual(self.js("return window.__fetch"), "refused")
        self.assertEqual(self.js("return window.__injected"), 0)


class CommandTest(unittest.TestCase):
    """The command line: what it writes and its statuses, no browser needed."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="view-cli.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_view(self, *args, stdout=subprocess.PIPE):
        done = subprocess.run([ARGS.view] + list(args), stdout=stdout, stderr=subprocess.PIPE, timeout=300)
        return done.returncode, done.stdout, done.stderr.decode()

    def test_statuses_and_messages(self):
        # A machine of which no reader has anything to say.
        m = Machine()
        m.link(m.add("Root", ["IORegistryEntry", "OSObject"]), m.add("Mac", ["IOPlatformExpertDevice"] + SERVICE))
        dump = os.path.join(self.dir, "m.ioreg")
        with open(dump, "wb") as f:
            f.write(m.archive(planes=("IOService",)))
        damaged = os.path.join(self.dir, "d.ioreg.gz")
        with open(damaged, "wb") as f:
            f.write(gzip.compress(machine().archive())[:200])
        text = os.path.join(self.dir, "t.txt")
        with open(text, "wb") as f:
            f.write(b"hello\n")
        missing = os.path.join(self.dir, "nothing")
        # A lattice: each level's two entries both parents of the next two, so
        # that 40 levels stand at 2^40 paths; refused before any page is made.
        grid = Machine()
        level = [grid.add("Root", ["IORegistryEntry", "OSObject"])]
        for i in range(40):
            below = [grid.add("N%d" % i, ["IOService", "IORegistryEntry", "OSObject"], loc=str(j)) for j in range(2)]
            for parent in level:
                for child in below:
                    grid.link(parent, child)
            level = below
        lattice = os.path.join(self.dir, "lattice.ioreg")
        with open(lattice, "wb") as f:
            f.write(grid.archive(planes=("IOService",)))
        cases = [
            ([lattice], 1, "ancestrix-view: %s: the IOService plane's entries with several parents stand at more "
             "than" % lattice),
            # arguments, status, the start of the one line on stderr ("" for none)
            ([missing], 1, "ancestrix-view: %s: No such file or directory" % missing),
            ([damaged], 1, "ancestrix-view: %s: " % damaged),
            ([text], 1, "ancestrix-view: %s: not a registry dump" % text),
            ([], 2, "ancestrix-view: off Darwin there is no ioreg to run"),
            (["-", "-"], 2, "ancestrix-view: only one of dump and new can read standard input"),
            ([dump, dump, dump], 2, "ancestrix-view: unrecognized arguments"),
            (["-o", "/dev/full", dump], 74, "ancestrix-view: cannot write /dev/full"),
            (["-o", os.path.join(self.dir, "no", "such", "dir.html"), dump], 74, "ancestrix-view: cannot write"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                code, out, err = self.run_view(*args)
                self.assertEqual(code, status, err)
                self.assertTrue(err.startswith(line), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(out, b"")
        with open("/dev/full", "wb") as full:
            code, _, err = self.run_view(dump, stdout=full)
        self.assertEqual((code, err), (74, "ancestrix-view: cannot write standard output: No space left on device\n"))
        # A reader that goes away: the page is cut, and the status says so.
        m.link(m.entries[0], m.add("Big", SERVICE, text="x" * (2 * LONG_OUTPUT)))
        with open(dump, "wb") as f:
            f.write(m.archive(planes=("IOService",)))
        code, whole, _ = self.run_view(dump)
        self.assertEqual(code, 0)
        self.assertGreater(len(whole), LONG_OUTPUT)
        code, got, err = run_into_cut_pipe([ARGS.view, dump])
        self.assertEqual((code, err, got), (74, "ancestrix-view: cannot write standard output: Broken pipe\n",
                                            whole[:100]))
        # The page never replaces a dump it shows, however the dump is named.
        with open(dump, "rb") as f:
            before = f.read()
        os.symlink(dump, os.path.join(self.dir, "link.html"))
        for out in (dump, os.path.join(self.dir, "link.html"), os.path.join(self.dir, ".", "m.ioreg")):
            with self.subTest(out=out):
                code, _, err = self.run_view("-o", out, dump)
                self.assertEqual((code, err), (1, "ancestrix-view: %s: the same file as %s, which the page would "
                                                  "replace; nothing was written\n" % (out, dump)))
                with open(dump, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_on_darwin_the_live_registry_every_plane(self):
        # ioreg stood in for by a script: the IOService plane, whose root
        # names the planes, and the device tree plane.
        service = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                   "IORegistryPlanes": {"IOService": "IOService", "IODeviceTree": "IODeviceTree",
                                        "-x": "-x"},
                   "IORegistryEntryChildren": [{"IOObjectClass": "IOPlatformExpertDevice",
                                                "IORegistryEntryName": "Mac", "model": b"Mac-1\0",
                                                "IORegistryEntryID": 5}]}
        # The platform device by its ID, named as the device tree names it;
        # an entry without an ID is the plane's own.
        tree = {"IOObjectClass": "IORegistryEntry", "IORegistryEntryName": "Root",
                "IORegistryEntryChildren": [{"IOObjectClass": "IOPlatformExpertDevice",
                                             "IORegistryEntryName": "device-tree", "IORegistryEntryID": 5,
                                             "IORegistryEntryChildren": [{"IOObjectClass": "IOService",
                                                                          "IORegistryEntryName": "cpus"}]}]}
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for name, value in (("service.plist", service), ("tree.plist", tree)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(plistlib.dumps(value, fmt=plistlib.FMT_XML))
        with open(os.path.join(bin_dir, "ioreg"), "w") as f:
            f.write('#!/bin/sh\ncase "$*" in\n"-a -l") exec cat %s ;;\n"-a -l -p IODeviceTree") exec cat %s ;;\n'
                    'esac\necho "ioreg: $*" >&2; exit 3\n' % (os.path.join(self.dir, "service.plist"),
                                                              os.path.join(self.dir, "tree.plist")))
        os.chmod(os.path.join(bin_dir, "ioreg"), 0o755)
        runner = os.path.join(self.dir, "runner.py")
        with open(runner, "w") as f:
            # The packed build, or a checkout's launcher beside its package.
            f.write("import os, sys\nview = sys.argv.pop(1)\nsys.path.insert(0, view)\n"
                    "sys.path.insert(0, os.path.join(os.path.dirname(view), os.pardir, 'python'))\n"
                    "import ancestrix.common.host\n"
                    "ancestrix.common.host.on_darwin = lambda: True\n"
                    "from ancestrix.commands.view import main\nsys.exit(main())\n")
        page = os.path.join(self.dir, "live.html")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        done = subprocess.run([sys.executable, runner, ARGS.view, "-o", page], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stderr.decode(), "ancestrix-view: ioreg -a -l: left out the plane -x, a name that "
                                               "ioreg -p cannot be given\n")
        reg = page_data(page)["regs"][0]
        self.assertEqual(reg["planes"], ["IOService", "IODeviceTree"])
        self.assertEqual([e.get("n") for e in reg["e"]], ["Root", "Mac", "cpus"])
        self.assertEqual(reg["e"][1]["pn"], [1, "device-tree", "device-tree"])
        self.assertEqual(reg["e"][0]["k"], [0, [1], 1, [1]])
        self.assertEqual(reg["e"][1]["k"], [1, [2]])

    def test_a_text_dump_of_several_planes_is_read_whole(self):
        dump = os.path.join(self.dir, "planes.txt")
        with open(dump, "w") as f:
            f.write("IOService:\n+-o Root  <class IORegistryEntry, id 0x100, retain 11>\n"
                    "  +-o Mac  <class IOPlatformExpertDevice, id 0x110, retain 20>\n\n"
                    "IODeviceTree:\n+-o Root  <class IORegistryEntry, id 0x100, retain 11>\n"
                    "  +-o device-tree  <class IOPlatformExpertDevice, id 0x120, retain 20>\n"
                    "    +-o cpus  <class IOService, id 0x130, retain 5>\n")
        page = os.path.join(self.dir, "planes.html")
        code, _, err = self.run_view("-o", page, dump)
        self.assertEqual((code, err), (0, "ancestrix-view: %s: the file holds 2 planes, each after a line "
                                          "\"PLANE:\": read them all (IOService, IODeviceTree)\n" % dump))
        reg = page_data(page)["regs"][0]
        self.assertEqual(reg["planes"], ["IOService", "IODeviceTree"])
        self.assertEqual([e.get("n") for e in reg["e"]], ["Root", "Mac", "device-tree", "cpus"])

    def test_where_each_chain_came_from(self):
        # A snapshot says where its maker took each superclass from; the page
        # says it in its words, and what no source told stays unknown.
        dump = os.path.join(self.dir, "s.plist")
        with open(dump, "wb") as f:
            f.write(sourced_snapshot())
        page = os.path.join(self.dir, "s.html")
        code, _, err = self.run_view("-o", page, dump)
        self.assertEqual(code, 0, err)
        reg = page_data(page)["regs"][0]

        def told(name):
            c = reg["classes"].index(name)
            return reg["sup"][c], reg["sources"][reg["src"][c]] if reg["src"][c] >= 0 else None
        self.assertEqual(told("IOFoo"), (reg["classes"].index("IOService"), "a class file (mac-classes.txt)"))
        self.assertEqual(told("IOService"), (reg["classes"].index("IORegistryEntry"), "the atlas of Darwin 9"))
        self.assertEqual(told("IORegistryEntry")[1], "the dump (by the snapshot)")
        self.assertEqual(told("IOBar"), (-2, None))

    def test_a_shared_blob_is_in_the_page_once(self):
        # 3,000 entries whose properties are one blob of the archive, against
        # as many whose properties are each their own: the page of the first
        # holds the blob once, not 3,000 times.
        pages = []
        for shared in (True, False):
            m = Machine()
            root = m.add("Root", ["IORegistryEntry", "OSObject"])
            for i in range(3000):
                m.link(root, m.add("E", SERVICE, loc=str(i), blob="x" * 2000 if shared else "%04d" % i))
            dump = os.path.join(self.dir, "blob.ioreg")
            with open(dump, "wb") as f:
                f.write(m.archive(planes=("IOService",)))
            page = os.path.join(self.dir, "blob.html")
            code, _, err = self.run_view("-o", page, dump)
            self.assertEqual(code, 0, err)
            pages.append(os.path.getsize(page))
            if shared:
                self.assertEqual(len(page_data(page)["regs"][0]["pv"]), 1)
        self.assertLess(pages[0], pages[1] * 1.5)

    def test_the_page_whole_or_not_at_all(self):
        dump = os.path.join(self.dir, "m.ioreg")
        with open(dump, "wb") as f:
            f.write(machine().archive())
        page = os.path.join(self.dir, "page.html")
        code, out, err = self.run_view("-o", page, dump)
        self.assertEqual((code, out), (0, b""), err)
        # The same page on the standard output; gzipped input reads the same.
        zipped = os.path.join(self.dir, "m.ioreg.gz")
        with open(zipped, "wb") as f:
            f.write(gzip.compress(machine().archive()))
        code, out, _ = self.run_view(zipped)
        with open(page, "rb") as f:
            written = f.read()
        self.assertEqual(code, 0)
        self.assertEqual(out.replace(zipped.encode(), dump.encode()), written)
        # A dump that cannot be read leaves the page there as it was, and
        # nothing beside it.
        code, _, _ = self.run_view("-o", page, os.path.join(self.dir, "nothing"))
        self.assertEqual(code, 1)
        with open(page, "rb") as f:
            self.assertEqual(f.read(), written)
        self.assertEqual(sorted(os.listdir(self.dir)), ["m.ioreg", "m.ioreg.gz", "page.html"])


def page_data(page):
    """The data that PAGE holds, as its script reads it."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    start = text.index('<script type="application/json" id="registry-data">')
    start = text.index(">", start) + 1
    return json.loads(text[start:text.index("</script>", start)])


def css(text):
    return text.replace("\\", "\\\\").replace("'", "\\'")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--view", required=True)
    ARGS, rest = parser.parse_known_args()
    missing = [what for what, there in (("chromium", os.path.exists(CHROMIUM)),
                                        ("chromium-driver", os.path.exists(DRIVER)),
                                        ("python3-selenium", webdriver is not None)) if not there]
    if missing:
        # The command line is tested all the same; the pages need the browser.
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(CommandTest)
        if not unittest.TextTestRunner().run(suite).wasSuccessful():
            return 1
        print("view_test: the pages' tests %s: Debian's %s missing (scripts/install-deps chromium "
              "chromium-driver python3-selenium installs them)" %
              ("failed" if os.environ.get("CI") == "true" else "skipped", ", ".join(missing)))
        # CI installs the browser: there, a missing one is a failure, not a skip.
        return 1 if os.environ.get("CI") == "true" else 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
