// The page of ancestrix-view: the planes as trees (rows made when a node
// opens), an entry's pane with its properties as an outline drawn as it
// scrolls, search, links to entries by their ioreg path, and with two
// registries the two side by side, aligned by path. Everything from the dump is
// put in the page as text (textContent), never as markup.
(function () {
  "use strict";

  var DATA = JSON.parse(document.getElementById("registry-data").textContent);
  var REGS = DATA.regs;
  var TWO = REGS.length === 2;
  var SIDES = TWO ? [0, 1] : [0];
  var RH = 18;              // the height of a row of the outline, in pixels
  var CAP = 1000;           // the results a search lists at most
  var PAGE = 50;            // the results a page of them shows
  var $ = function (id) { return document.getElementById(id); };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // ---- The registries ----------------------------------------------------

  REGS.forEach(function (reg) {
    reg.planeNumber = {};
    reg.planes.forEach(function (p, i) { reg.planeNumber[p] = i; });
    reg.e.forEach(function (e) {
      var kids = {};
      if (e.k) for (var i = 0; i < e.k.length; i += 2) kids[e.k[i]] = e.k[i + 1];
      e.kids = kids;
    });
    reg.parentCount = function (ei, plane) {
      if (!reg.counts) {
        reg.counts = reg.planes.map(function () { return new Int32Array(reg.e.length); });
        reg.e.forEach(function (e) {
          for (var p in e.kids) e.kids[p].forEach(function (c) { reg.counts[p][c]++; });
        });
      }
      return reg.counts[plane] ? reg.counts[plane][ei] : 0;
    };
  });

  function planeIndex(reg, plane) {
    var i = reg.planeNumber[plane];
    return i === undefined ? -1 : i;
  }

  function className(reg, ei) { return reg.classes[reg.e[ei].c]; }

  // The entry's name in PLANE (a number of REG's planes) and that name as a
  // path segment, escaped as the model escapes it.
  function nameIn(reg, ei, plane) {
    var e = reg.e[ei];
    if (e.pn) {
      for (var i = 0; i < e.pn.length; i += 3) if (e.pn[i] === plane) return e.pn[i + 1];
    }
    return e.n !== undefined ? e.n : reg.classes[e.c];
  }

  function segmentIn(reg, ei, plane) {
    var e = reg.e[ei];
    if (e.pn) {
      for (var i = 0; i < e.pn.length; i += 3) if (e.pn[i] === plane) return e.pn[i + 2];
    }
    if (e.g !== undefined) return e.g;
    return e.n !== undefined ? e.n : reg.classes[e.c];
  }

  function allNames(reg, ei) {
    var e = reg.e[ei], names = [e.n !== undefined ? e.n : reg.classes[e.c]];
    if (e.pn) for (var i = 0; i < e.pn.length; i += 3) if (names.indexOf(e.pn[i + 1]) < 0) names.push(e.pn[i + 1]);
    return names;
  }

  // The class chain of an entry, its own class first, as [names, complete,
  // sources]: complete is false where no source tells a superclass.
  function chainOf(reg, ei) {
    var e = reg.e[ei], names = [], sources = [], complete = true;
    if (e.h) {
      e.h.forEach(function (c) { names.push(reg.classes[c]); });
      return [names, true, ["the dump"]];
    }
    var c = e.c, guard = 0;
    while (c >= 0 && guard++ < 10000) {
      names.push(reg.classes[c]);
      var s = reg.src[c];
      if (s >= 0 && sources.indexOf(reg.sources[s]) < 0) sources.push(reg.sources[s]);
      if (reg.sup[c] === -2) { complete = false; break; }
      c = reg.sup[c];
    }
    return [names, complete, sources];
  }

  // Whether the entry's chain holds the class numbered C of REG.
  function conforms(reg, ei, names) {
    var ch = chainOf(reg, ei)[0];
    for (var i = 1; i < ch.length; i++) if (names[ch[i]]) return ch[i];
    return null;
  }

  // ---- Values, in the forms shown ---------------------------------------

  var TWO64 = BigInt(1) << BigInt(64);

  function hexOf(n) {
    // N a JS number (an integer) or a BigInt: its hexadecimal form, a
    // negative number as the 64 bits that the kernel keeps.
    var b = typeof n === "bigint" ? n : BigInt(n);
    if (b < BigInt(0)) {
      if (b >= -(TWO64 >> BigInt(1))) b = b + TWO64;
      else return "-0x" + (-b).toString(16);
    }
    return "0x" + b.toString(16);
  }

  function kindOf(v) {
    if (typeof v === "string") return "s";
    if (typeof v === "number") return "n";
    if (typeof v === "boolean") return "y";
    return v[0];
  }

  function dataNumber(hex, order) {
    // Data of 1 to 8 bytes as the number it holds, in the machine's byte order.
    var n = hex.length / 2, s = "";
    if (n < 1 || n > 8) return null;
    for (var i = 0; i < n; i++) {
      var j = order === "big" ? i : n - 1 - i;
      s += hex.substr(2 * j, 2);
    }
    return BigInt("0x" + s);
  }

  function ascii(hex) {
    var s = "";
    for (var i = 0; i < hex.length; i += 2) {
      var c = parseInt(hex.substr(i, 2), 16);
      s += c >= 0x20 && c < 0x7f ? String.fromCharCode(c) : ".";
    }
    return s;
  }

  function spaced(hex) {
    return hex.replace(/(..)(?!$)/g, "$1 ");
  }

  // The text of a value on its row, and (for search) every form it is shown in.
  function shown(v, order) {
    switch (kindOf(v)) {
      case "s": return "\"" + v + "\"";
      case "n": return v + " (" + hexOf(v) + ")";
      case "y": return v ? "Yes" : "No";
      case "i": return v[1] + " (" + hexOf(BigInt(v[1])) + ")";
      case "f": return v[1];
      case "t": return v[1];
      case "b": {
        var bytes = v[1].length / 2;
        if (bytes === 0) return "<> empty data";
        var num = dataNumber(v[1], order);
        var head = bytes <= 16 ? "<" + v[1] + ">  \u201c" + ascii(v[1]) + "\u201d" :
          "<" + v[1].substr(0, 32) + "\u2026>  " + bytes + " bytes";
        if (num !== null) head += "  = " + num.toString() + " (" + hexOf(num) + ", " + order + "-endian)";
        return head;
      }
      case "a": return "(" + (v.length - 1) + (v.length === 2 ? " item)" : " items)");
      case "d": return "{" + ((v.length - 1) / 2) + ((v.length - 1) / 2 === 1 ? " key}" : " keys}");
    }
    return "";
  }

  function searchForms(v, order) {
    switch (kindOf(v)) {
      case "s": return v;
      case "b": {
        var num = dataNumber(v[1], order);
        return "<" + v[1] + "> " + ascii(v[1]) + (num !== null ? " " + num.toString() + " " + hexOf(num) : "");
      }
      case "n": return v + " " + hexOf(v);
      case "i": return v[1] + " " + hexOf(BigInt(v[1]));
      default: return shown(v, order);
    }
  }

  // ---- The trees -----------------------------------------------------------

  // A node is one row: the path it stands at, and at that path each side's
  // entry (-1 where that side has none). Its kids are made when it opens.
  var planeNames = [];
  REGS.forEach(function (reg) {
    reg.planes.forEach(function (p) { if (planeNames.indexOf(p) < 0) planeNames.push(p); });
  });
  var roots = {};
  var current = null;       // the plane shown
  var selected = null;      // the node selected
  var marks = diffMarks();

  function rootNode(plane) {
    if (!roots[plane]) {
      roots[plane] = { plane: plane, path: plane + ":", depth: 0, parent: null,
        ents: SIDES.map(function (s) { return REGS[s].e.length && planeIndex(REGS[s], plane) >= 0 ? 0 : -1; }),
        kids: null, open: false, row: null, box: null };
    }
    return roots[plane];
  }

  function onRoute(node, side, ei) {
    for (var n = node; n; n = n.parent) if (n.ents[side] === ei) return true;
    return false;
  }

  function childPath(node, seg, i) {
    if (node.parent === null) return i === 0 ? node.plane + ":/" : node.plane + ":/" + seg;
    return node.path + (node.path.charAt(node.path.length - 1) === "/" ? "" : "/") + seg;
  }

  function kidsOf(node) {
    if (node.kids) return node.kids;
    var byPath = {}, kids = [];
    SIDES.forEach(function (s) {
      var reg = REGS[s], ei = node.ents[s], plane = planeIndex(reg, node.plane);
      if (ei < 0 || plane < 0) return;
      var list = reg.e[ei].kids[plane] || [], seen = {}, ordinal = {};
      list.forEach(function (c, i) {
        var name = nameIn(reg, c, plane);
        seen[name] = (seen[name] || 0) + 1;
        if (!(c in ordinal)) ordinal[c] = seen[name];
        if (onRoute(node, s, c)) return;
        var seg = segmentIn(reg, c, plane) + (ordinal[c] === 1 ? "" : "\\[" + ordinal[c] + "]");
        var path = childPath(node, seg, i);
        var kid = byPath[path];
        if (!kid) {
          kid = byPath[path] = { plane: node.plane, path: path, depth: node.depth + 1, parent: node,
            ents: SIDES.map(function () { return -1; }), kids: null, open: false, row: null, box: null };
          kids.push(kid);
        }
        if (kid.ents[s] < 0) kid.ents[s] = c;
      });
    });
    node.kids = kids;
    return kids;
  }

  function hasKids(node) {
    for (var i = 0; i < SIDES.length; i++) {
      var reg = REGS[SIDES[i]], ei = node.ents[i], plane = planeIndex(reg, node.plane);
      if (ei >= 0 && plane >= 0 && (reg.e[ei].kids[plane] || []).length) return true;
    }
    return false;
  }

  function sideCell(node, s, cell) {
    var reg = REGS[s], ei = node.ents[s], plane = planeIndex(reg, node.plane);
    if (ei < 0) { cell.appendChild(el("span", "absent", "\u2014")); return; }
    cell.appendChild(el("span", "nm", nameIn(reg, ei, plane)));
    cell.appendChild(el("span", "cl", className(reg, ei)));
    var m = reg.e[ei].m;
    if (m) m.forEach(function (x) { cell.appendChild(el("span", "badge " + (x === "new" || x === "terminated" ? x : ""), x)); });
    var parents = reg.parentCount(ei, plane);
    if (parents > 1) cell.appendChild(el("span", "badge parents", parents + " parents"));
  }

  function makeRow(node) {
    var box = el("div", "node"), row = el("div", "row");
    row.setAttribute("role", "treeitem");
    var tw = node.tw = el("span", "tw", hasKids(node) ? "\u25b8" : "");
    if (TWO) {
      // Each side a column of its own, both indented alike.
      SIDES.forEach(function (s) {
        var cell = el("span", "side " + (s === 0 ? "a" : "b"));
        cell.style.paddingLeft = (4 + 16 * node.depth) + "px";
        if (s === 0) cell.appendChild(tw);
        sideCell(node, s, cell);
        row.appendChild(cell);
      });
      var m = marks.rows[node.path];
      if (node.ents[0] < 0) row.classList.add("added");
      else if (node.ents[1] < 0) row.classList.add("removed");
      else if (className(REGS[0], node.ents[0]) !== className(REGS[1], node.ents[1])) row.classList.add("class");
      if (m) row.classList.add("props");
    } else {
      row.style.paddingLeft = (4 + 16 * node.depth) + "px";
      row.appendChild(tw);
      sideCell(node, 0, row);
    }
    row.setAttribute("data-path", node.path);
    row.node = node;
    node.row = row;
    node.box = box;
    box.appendChild(row);
    return box;
  }

  function setOpen(node, open) {
    if (!hasKids(node) || node.open === open) return;
    node.open = open;
    node.tw.textContent = open ? "\u25be" : "\u25b8";
    if (open) {
      var holder = el("div", "kids");
      var frag = document.createDocumentFragment();
      kidsOf(node).forEach(function (k) { frag.appendChild(makeRow(k)); });
      holder.appendChild(frag);
      node.box.appendChild(holder);
    } else {
      // Closed, its rows go: they are made again when it opens.
      node.box.removeChild(node.box.lastChild);
      dropRows(node);
    }
  }

  function dropRows(node) {
    (node.kids || []).forEach(function (k) {
      if (k.row) { k.row = null; k.box = null; k.open = false; dropRows(k); }
    });
  }

  function showPlane(plane) {
    current = plane;
    Array.prototype.forEach.call($("planes").children, function (b) { b.classList.toggle("on", b.plane === plane); });
    var tree = $("tree");
    tree.textContent = "";
    var root = rootNode(plane);
    dropRows(root);
    root.open = false;
    tree.appendChild(makeRow(root));
    setOpen(root, true);
    var kids = kidsOf(root);
    if (kids.length) setOpen(kids[0], true);
    selected = null;
  }

  function select(node, how) {
    if (selected && selected.row) selected.row.classList.remove("sel");
    selected = node;
    if (node.row) {
      node.row.classList.add("sel");
      node.row.setAttribute("aria-selected", "true");
      scrollIntoViewIfNeeded(node.row);
    }
    showPane(node, how);
    try { history.replaceState(null, "", "#" + encodeURIComponent(node.path)); } catch (e) { /* file: may refuse */ }
  }

  function scrollIntoViewIfNeeded(row) {
    var box = $("left"), top = row.offsetTop, bottom = top + row.offsetHeight;
    if (top < box.scrollTop || bottom > box.scrollTop + box.clientHeight) box.scrollTop = top - box.clientHeight / 3;
  }

  // The rows as they stand, for the arrows.
  function nextVisible(node) {
    if (node.open && node.kids && node.kids.length) return node.kids[0];
    for (var n = node; n.parent; n = n.parent) {
      var sib = n.parent.kids, i = sib.indexOf(n);
      if (i + 1 < sib.length) return sib[i + 1];
    }
    return null;
  }

  function prevVisible(node) {
    if (!node.parent) return null;
    var sib = node.parent.kids, i = sib.indexOf(node);
    if (i === 0) return node.parent;
    var n = sib[i - 1];
    while (n.open && n.kids && n.kids.length) n = n.kids[n.kids.length - 1];
    return n;
  }

  $("tree").addEventListener("keydown", function (ev) {
    var n = selected, to = null;
    if (!n) { if (ev.key.indexOf("Arrow") === 0) { select(rootNode(current)); ev.preventDefault(); } return; }
    if (ev.key === "ArrowDown") to = nextVisible(n);
    else if (ev.key === "ArrowUp") to = prevVisible(n);
    else if (ev.key === "ArrowRight") {
      if (hasKids(n) && !n.open) setOpen(n, true);
      else if (n.open && n.kids.length) to = n.kids[0];
    } else if (ev.key === "ArrowLeft") {
      if (n.open) setOpen(n, false);
      else to = n.parent;
    } else if (ev.key === "Enter" || ev.key === " ") {
      setOpen(n, !n.open);
    } else return;
    ev.preventDefault();
    if (to) select(to);
  });

  $("tree").addEventListener("click", function (ev) {
    var row = ev.target.closest(".row");
    if (!row || !row.node) return;
    if (ev.target.classList.contains("tw")) setOpen(row.node, !row.node.open);
    select(row.node);
    $("tree").focus({ preventScroll: true });
  });

  $("tree").addEventListener("dblclick", function (ev) {
    var row = ev.target.closest(".row");
    if (row && row.node && !ev.target.classList.contains("tw")) setOpen(row.node, !row.node.open);
  });

  // ---- Paths ---------------------------------------------------------------

  function splitPath(path) {
    // PLANE:/A/B as [PLANE, [A, B]]; PLANE: as [PLANE, null]. A slash escaped
    // as \/ stays in its segment, and so does whatever follows a backslash.
    var colon = path.indexOf(":");
    if (colon < 0) return null;
    var plane = path.substring(0, colon), rest = path.substring(colon + 1);
    if (rest === "") return [plane, null];
    if (rest.charAt(0) !== "/") return null;
    var segs = [], cur = "";
    for (var i = 1; i < rest.length; i++) {
      var c = rest.charAt(i);
      if (c === "\\" && i + 1 < rest.length) { cur += c + rest.charAt(i + 1); i++; }
      else if (c === "/") { segs.push(cur); cur = ""; }
      else cur += c;
    }
    if (rest.length > 1) segs.push(cur);
    return [plane, segs];
  }

  // The node at PATH, its ancestors opened; null where no entry stands there.
  function nodeAt(path) {
    var parts = splitPath(path);
    if (!parts || planeNames.indexOf(parts[0]) < 0) return null;
    var root = rootNode(parts[0]), segs = parts[1];
    if (segs === null) return root;
    var kids = kidsOf(root);
    if (!kids.length) return null;
    if (!segs.length) return kids[0];
    var n = descend(kids[0], segs);
    if (n) return n;
    // The root's other children (a dump of matched subtrees has no platform
    // device) stand at PLANE:/NAME too.
    for (var t = 1; t < kids.length; t++) {
      if (kids[t].path !== parts[0] + ":/" + segs[0]) continue;
      n = segs.length === 1 ? kids[t] : descend(kids[t], segs.slice(1));
      if (n) return n;
    }
    return null;
  }

  function descend(node, segs) {
    for (var i = 0; i < segs.length; i++) {
      var want = childPath(node, segs[i], 1), next = null;
      var kids = kidsOf(node);
      for (var j = 0; j < kids.length; j++) if (kids[j].path === want) { next = kids[j]; break; }
      if (!next) return null;
      node = next;
    }
    return node;
  }

  function reveal(node) {
    if (node.plane !== current) showPlane(node.plane);
    var chain = [];
    for (var n = node.parent; n; n = n.parent) chain.unshift(n);
    chain.forEach(function (n) { setOpen(n, true); });
  }

  function openPath(path, how) {
    var node = nodeAt(path);
    if (!node) {
      say("no entry at " + path + " in this page");
      return false;
    }
    reveal(node);
    select(node, how);
    return true;
  }

  // The path at which an entry first stands in a plane (the walk's first
  // visit, as ioreg prints it first), made for a whole plane at once.
  var firstPaths = {};
  function firstPath(s, ei, plane) {
    var key = s + "\n" + plane;
    if (!firstPaths[key]) {
      var map = new Map(), stack = [rootNode(plane)];
      while (stack.length) {
        var n = stack.pop();
        if (n.ents[s] >= 0 && !map.has(n.ents[s])) map.set(n.ents[s], n.path);
        var kids = kidsOf(n);
        for (var i = kids.length - 1; i >= 0; i--) stack.push(kids[i]);
      }
      firstPaths[key] = map;
    }
    return firstPaths[key].get(ei);
  }

  function pathOf(s, ei) {
    var reg = REGS[s];
    var order = [current].concat(reg.planes.filter(function (p) { return p !== current; }));
    for (var i = 0; i < order.length; i++) {
      if (planeIndex(reg, order[i]) < 0) continue;
      var p = firstPath(s, ei, order[i]);
      if (p !== undefined) return p;
    }
    return null;
  }

  function link(path, text) {
    var a = el("a", null, text === undefined ? path : text);
    a.href = "#" + encodeURIComponent(path);
    return a;
  }

  function onHash() {
    var h = location.hash.slice(1);
    if (!h) return false;
    var path;
    try { path = decodeURIComponent(h); } catch (e) { say("a link that is not percent-encoded text"); return false; }
    if (selected && selected.path === path) return true;
    return openPath(path, "opened by the link #" + h);
  }
  window.addEventListener("hashchange", onHash);

  // ---- The entry's pane ----------------------------------------------------

  function showPane(node, how) {
    var pane = $("pane");
    pane.textContent = "";
    SIDES.forEach(function (s) {
      pane.appendChild(entryPane(s, node.ents[s], node, how));
    });
  }

  function fact(table, label, content) {
    var tr = el("tr"), th = el("th", null, label), td = el("td");
    if (typeof content === "string") td.textContent = content;
    else td.appendChild(content);
    tr.appendChild(th);
    tr.appendChild(td);
    table.appendChild(tr);
    return td;
  }

  function entryPane(s, ei, node, how) {
    var box = el("div", "entry"), reg = REGS[s];
    box.setAttribute("data-side", s === 0 ? "a" : "b");
    if (TWO) box.appendChild(el("div", "src", (s === 0 ? "old: " : "new: ") + reg.label));
    if (ei < 0) {
      box.appendChild(el("p", "hint", "No entry at " + node.path + " in " + reg.label + "."));
      return box;
    }
    var plane = planeIndex(reg, node.plane), e = reg.e[ei];
    box.appendChild(el("h2", "name", nameIn(reg, ei, plane)));
    var t = el("table", "facts");
    fact(t, "Class", className(reg, ei));
    var ch = chainOf(reg, ei), chain = el("span");
    chain.appendChild(el("span", "chain", ch[0].join(" \u2192 ")));
    if (!ch[1]) chain.appendChild(el("span", "unknown", " \u2192 superclass unknown"));
    chain.appendChild(el("span", "src", ch[2].length ? "  (from " + ch[2].join("; ") + ")" :
      "  (unknown: no source tells it)"));
    fact(t, "Chain", chain);
    fact(t, "Bundle", e.b !== undefined ? reg.bundles[e.b] : "not told");
    var p = el("span");
    p.appendChild(el("code", "path", node.path));
    var copy = el("button", "copy", "copy");
    copy.type = "button";
    copy.addEventListener("click", function () { copyText(node.path, copy); });
    p.appendChild(copy);
    fact(t, "Path", p);
    if (how) fact(t, "Opened", how);
    var parents = reg.parentCount(ei, plane);
    if (parents > 1) fact(t, "Parents", parents + " in " + node.plane + "; shown under each");
    if (e.m) fact(t, "Marked", e.m.join(", ") + " (by the archive)");
    box.appendChild(t);
    box.appendChild(outline(e.p !== undefined ? reg.pv[e.p] : ["d"], reg.order,
      marks.keys[s] && marks.keys[s][node.path]));
    return box;
  }

  function copyText(text, button) {
    function done(ok) { button.textContent = ok ? "copied" : "select and copy"; }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(fallback(text)); });
    } else done(fallback(text));
  }

  function fallback(text) {
    var area = el("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    document.body.removeChild(area);
    return ok;
  }

  // The properties as an outline: every row of the open containers in one
  // list, of which only the rows in sight are drawn.
  function outline(props, order, changed) {
    var box = el("div", "outline"), space = el("div", "space");
    box.appendChild(space);
    box.setAttribute("tabindex", "0");
    var closed = new Set(), rows = [];

    function flatten() {
      rows = [];
      var stack = [];
      for (var i = props.length - 1; i >= 1; i -= 2) stack.push([props[i - 1], props[i], 0, props[i - 1]]);
      while (stack.length) {
        var it = stack.pop(), key = it[0], v = it[1], depth = it[2], kp = it[3];
        var k = kindOf(v);
        rows.push({ key: key, v: v, depth: depth, kp: kp });
        if (closed.has(kp)) continue;
        if (k === "d") {
          for (var j = v.length - 1; j >= 1; j -= 2) stack.push([v[j - 1], v[j], depth + 1, kp + "." + v[j - 1]]);
        } else if (k === "a") {
          for (var a = v.length - 1; a >= 1; a--) stack.push(["[" + (a - 1) + "]", v[a], depth + 1, kp + "[" + (a - 1) + "]"]);
        } else if (k === "b" && v[1].length > 32 && !closed.has(kp) && opened.has(kp)) {
          for (var o = 0; o < v[1].length; o += 32) rows.push({ hex: v[1].substr(o, 32), off: o / 2, depth: depth + 1 });
        }
      }
      space.style.height = rows.length * RH + "px";
    }
    var opened = new Set();   // data shown as lines of bytes

    function draw() {
      var first = Math.max(0, Math.floor(box.scrollTop / RH) - 10);
      var last = Math.min(rows.length, first + Math.ceil((box.clientHeight || 600) / RH) + 20);
      var frag = document.createDocumentFragment();
      for (var i = first; i < last; i++) frag.appendChild(rowOf(rows[i], i));
      space.textContent = "";
      space.appendChild(frag);
    }

    function rowOf(r, i) {
      var d = el("div", "orow");
      d.style.top = i * RH + "px";
      d.style.paddingLeft = (4 + 16 * r.depth) + "px";
      if (r.hex !== undefined) {
        var off = ("000000" + r.off.toString(16)).slice(-6);
        d.appendChild(el("span", "x", off + "  " + spaced(r.hex) + "  " + ascii(r.hex)));
        return d;
      }
      var k = kindOf(r.v), container = k === "d" || k === "a" || (k === "b" && r.v[1].length > 32);
      var open = k === "b" ? opened.has(r.kp) : !closed.has(r.kp);
      d.appendChild(el("span", "tw", container ? (open ? "\u25be" : "\u25b8") : ""));
      d.appendChild(el("span", "k", r.key));
      d.appendChild(el("span", "x", " = "));
      d.appendChild(el("span", "v", shown(r.v, order)));
      if (changed && changed[r.kp]) d.classList.add("changed");
      if (container) d.row = r;
      d.title = r.kp;
      return d;
    }

    box.addEventListener("scroll", function () { draw(); });
    space.addEventListener("click", function (ev) {
      var d = ev.target.closest(".orow");
      if (!d || !d.row) return;
      var r = d.row;
      if (kindOf(r.v) === "b") { if (opened.has(r.kp)) opened.delete(r.kp); else opened.add(r.kp); }
      else if (closed.has(r.kp)) closed.delete(r.kp); else closed.add(r.kp);
      flatten();
      draw();
    });
    flatten();
    box.rowCount = function () { return rows.length; };
    // Drawn once it is in the page and has its height.
    requestAnimationFrame(draw);
    draw();
    return box;
  }

  // ---- Search -------------------------------------------------------------

  // Every text that search looks at, one record a line of one long text: an
  // entry's names, its class, each key and each value in its shown forms.
  var index = null;
  var KIND = ["name", "class", "key", "value"];

  function buildIndex() {
    var parts = [], starts = [], side = [], entry = [], kind = [], detail = [], value = [], at = 0;
    function add(s, ei, k, text, d, v) {
      text = text.replace(/[\n\r\u2028\u2029]/g, " ");
      starts.push(at); side.push(s); entry.push(ei); kind.push(k); detail.push(d); value.push(v);
      parts.push(text);
      at += text.length + 1;
    }
    // The keys and values of a dictionary of properties that entries share
    // are in the index once, under -1 - its number; a match stands for each
    // entry that shares it (sharers).
    var sharers = SIDES.map(function () { return []; });
    SIDES.forEach(function (s) {
      var reg = REGS[s];
      reg.e.forEach(function (e, ei) {
        allNames(reg, ei).forEach(function (n) { add(s, ei, 0, n, null); });
        add(s, ei, 1, reg.classes[e.c], null);
        if (e.p !== undefined) (sharers[s][e.p] || (sharers[s][e.p] = [])).push(ei);
      });
      reg.pv.forEach(function (props, pi) {
        var ei = -1 - pi;
        var stack = [[props, ""]];
        while (stack.length) {
          var it = stack.pop(), v = it[0], kp = it[1], k = kindOf(v);
          if (k === "d") {
            for (var i = v.length - 1; i >= 1; i -= 2) {
              var p = kp ? kp + "." + v[i - 1] : v[i - 1];
              add(s, ei, 2, v[i - 1], p);
              stack.push([v[i], p]);
            }
          } else if (k === "a") {
            for (var j = v.length - 1; j >= 1; j--) stack.push([v[j], kp + "[" + (j - 1) + "]"]);
          } else {
            add(s, ei, 3, searchForms(v, reg.order), kp, v);
          }
        }
      });
    });
    index = { text: parts.join("\n"), starts: starts, side: side, entry: entry, kind: kind, detail: detail,
      value: value, sharers: sharers };
  }

  function recordAt(pos) {
    var lo = 0, hi = index.starts.length - 1;
    while (lo < hi) {
      var mid = (lo + hi + 1) >> 1;
      if (index.starts[mid] <= pos) lo = mid; else hi = mid - 1;
    }
    return lo;
  }

  function escapeRe(s) { return s.replace(/[\\^$.*+?()[\]{}|\/]/g, "\\$&"); }

  function search(q, isRe, matchCase) {
    if (!index) buildIndex();
    var re;
    try {
      re = new RegExp(isRe ? q : escapeRe(q), "gm" + (matchCase ? "" : "i"));
    } catch (e) {
      return { error: "not a regular expression: " + e.message };
    }
    var found = [], more = false, text = index.text, m;
    re.lastIndex = 0;
    while ((m = re.exec(text)) !== null) {
      if (m[0].indexOf("\n") >= 0) { re.lastIndex = m.index + 1; continue; }
      var r = recordAt(m.index), ei = index.entry[r];
      var each = ei >= 0 ? [ei] : index.sharers[index.side[r]][-1 - ei] || [];
      for (var x = 0; x < each.length && !more; x++) {
        if (found.length >= CAP) { more = true; break; }
        found.push({ side: index.side[r], e: each[x], kind: KIND[index.kind[r]], detail: index.detail[r],
          value: index.value[r],
          text: text.substring(index.starts[r], r + 1 < index.starts.length ? index.starts[r + 1] - 1 : text.length) });
      }
      if (more) break;
      var next = r + 1 < index.starts.length ? index.starts[r + 1] : text.length;
      re.lastIndex = Math.max(next, m.index + 1);
    }
    // A class finds the entries of its subclasses too, as ioreg -c does: a
    // superclass counts where the query is its whole name.
    if (!more) {
      var whole;
      try { whole = new RegExp("^(?:" + (isRe ? q : escapeRe(q)) + ")$", matchCase ? "" : "i"); } catch (e) { whole = null; }
      if (whole) {
        SIDES.forEach(function (s) {
          var reg = REGS[s], names = {};
          var any = false;
          reg.classes.forEach(function (c) { if (whole.test(c)) { names[c] = true; any = true; } });
          if (!any) return;
          for (var ei = 0; ei < reg.e.length && !more; ei++) {
            var sup = conforms(reg, ei, names);
            if (sup === null) continue;
            if (found.length >= CAP) { more = true; break; }
            found.push({ side: s, e: ei, kind: "subclass", detail: sup, text: className(reg, ei) });
          }
        });
      }
    }
    // Entries by their name and class first, then by their keys and values;
    // each kind in the dump's order.
    var rank = { name: 0, "class": 1, subclass: 2, key: 3, value: 4 };
    found = found.map(function (r, i) { return [rank[r.kind], i, r]; })
      .sort(function (x, y) { return x[0] - y[0] || x[1] - y[1]; }).map(function (x) { return x[2]; });
    return { found: found, more: more };
  }

  var lastResults = null, resultPage = 0;

  function runSearch() {
    var q = $("q").value;
    var box = $("results");
    if (q === "") { box.hidden = true; lastResults = null; say(""); return; }
    var t0 = performance.now();
    var res = search(q, $("re").checked, $("case").checked);
    var ms = performance.now() - t0;
    if (res.error) { say(res.error); box.hidden = true; document.body.setAttribute("data-searched", q); return; }
    lastResults = res;
    resultPage = 0;
    drawResults();
    say(res.found.length + (res.more ? "+" : "") + (res.found.length === 1 ? " match" : " matches") +
      " (" + Math.round(ms) + " ms)");
    // What was searched for last, for the tests to wait on.
    document.body.setAttribute("data-searched", q);
  }

  function why(r) {
    var reg = REGS[r.side];
    switch (r.kind) {
      case "name": return "name";
      case "class": return "class " + r.text;
      case "key": return "key " + r.detail;
      case "value": return "value of " + r.detail + ": " + shown(r.value, reg.order);
      case "subclass": return "class " + r.text + ", a subclass of " + r.detail;
    }
    return reg.label;
  }

  function drawResults() {
    var box = $("results"), res = lastResults;
    box.textContent = "";
    box.hidden = false;
    var total = res.found.length, pages = Math.max(1, Math.ceil(total / PAGE));
    var head = el("div", "pager");
    head.appendChild(el("span", null, total ? (res.more ? "the first " + CAP + " matches, " : total + (total === 1 ? " match, " : " matches, ")) +
      "page " + (resultPage + 1) + " of " + pages + " " : "nothing matches "));
    var prev = el("button", null, "previous"), next = el("button", null, "next");
    prev.type = next.type = "button";
    prev.disabled = resultPage === 0;
    next.disabled = resultPage + 1 >= pages;
    prev.addEventListener("click", function () { resultPage--; drawResults(); });
    next.addEventListener("click", function () { resultPage++; drawResults(); });
    head.appendChild(prev);
    head.appendChild(next);
    box.appendChild(head);
    var ol = el("ol");
    ol.start = resultPage * PAGE + 1;
    res.found.slice(resultPage * PAGE, (resultPage + 1) * PAGE).forEach(function (r) {
      var li = el("li", "result"), reg = REGS[r.side];
      if (TWO) li.appendChild(el("span", "src", (r.side === 0 ? "old " : "new ")));
      li.appendChild(el("span", "nm", allNames(reg, r.e)[0]));
      li.appendChild(el("span", "cl", className(reg, r.e)));
      li.appendChild(el("span", "why", "  \u2014 " + why(r)));
      li.addEventListener("click", function () {
        var path = pathOf(r.side, r.e);
        if (path === null) say("that entry stands in no plane of the page");
        else openPath(path, "found by search: " + why(r));
      });
      ol.appendChild(li);
    });
    box.appendChild(ol);
  }

  // The index is made when the search box is first entered, so that even the
  // first keystroke finds it made.
  $("q").addEventListener("focus", function () {
    if (!index) { say("making the search's index\u2026"); setTimeout(function () { if (!index) buildIndex(); say(""); }, 0); }
  });
  $("q").addEventListener("input", runSearch);
  $("re").addEventListener("change", runSearch);
  $("case").addEventListener("change", runSearch);
  document.addEventListener("keydown", function (ev) {
    var t = ev.target;
    if (ev.key === "/" && !(t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA"))) {
      ev.preventDefault();
      $("q").focus();
      $("q").select();
    } else if (ev.key === "Escape" && t === $("q")) {
      $("tree").focus();
    }
  });

  function say(text) { $("status").textContent = text; }

  // ---- Two registries: what differs ---------------------------------------

  function diffMarks() {
    var rows = {}, keys = [{}, {}];
    if (!DATA.diff) return { rows: rows, keys: keys };
    var p = DATA.diff.properties || {};
    ["added", "removed", "changed"].forEach(function (kind) {
      (p[kind] || []).forEach(function (d) {
        rows[d.path] = true;
        [0, 1].forEach(function (s) {
          var m = keys[s][d.path] || (keys[s][d.path] = {});
          m[d.key] = true;
        });
      });
    });
    return { rows: rows, keys: keys };
  }

  function drawDiffs() {
    var d = DATA.diff;
    if (!d) return;
    var box = $("diffs");
    box.hidden = false;
    box.appendChild(el("div", null, "What differs (as ancestrix-diff -p tells it, in the " + d.plane + " plane): " + d.summary));
    function list(title, items, each) {
      if (!items || !items.length) return;
      var details = el("details"), sum = el("summary", null, title + " (" + items.length + ")");
      details.appendChild(sum);
      var ul = el("ul");
      var shownItems = items.slice(0, 500);
      shownItems.forEach(function (it) { var li = el("li"); each(li, it); ul.appendChild(li); });
      if (items.length > shownItems.length) ul.appendChild(el("li", null, "and " + (items.length - shownItems.length) + " more"));
      details.appendChild(ul);
      box.appendChild(details);
    }
    function below(li, p) {
      var n = d.below && d.below[p];
      if (n) li.appendChild(el("span", "why", "  and " + n + (n === 1 ? " entry" : " entries") + " below"));
    }
    box.appendChild(el("div", "why", "In the tree: green, added; red, removed; yellow, of another class; " +
      "a wavy line, properties that differ."));
    list("Entries added", d.entries.added, function (li, p) { li.className = "diff-added"; li.appendChild(link(p)); below(li, p); });
    list("Entries removed", d.entries.removed, function (li, p) { li.className = "diff-removed"; li.appendChild(link(p)); below(li, p); });
    list("Entries of another class", d.entries["class"], function (li, c) {
      li.className = "diff-class";
      li.appendChild(link(c.path));
      li.appendChild(el("span", "why", "  " + c.old + " \u2192 " + c["new"]));
    });
    var pr = d.properties || {};
    [["Properties added", "added"], ["Properties removed", "removed"], ["Properties changed", "changed"]].forEach(function (k) {
      list(k[0], pr[k[1]], function (li, c) {
        li.appendChild(link(c.path));
        li.appendChild(el("span", "why", "  " + c.key));
      });
    });
    var cl = d.classes || {};
    function classItem(li, name) {
      li.appendChild(el("span", null, name));
      var at = d.classEntries && d.classEntries[name];
      if (at) { li.appendChild(el("span", null, "  ")); li.appendChild(link(at, "an entry")); }
    }
    list("Classes added", cl.added, classItem);
    list("Classes removed", cl.removed, classItem);
    list("Classes with another superclass", cl.superclass, function (li, c) {
      classItem(li, c["class"]);
      li.appendChild(el("span", "why", "  " + (c.old === null ? "a root class" : c.old) + " \u2192 " + (c["new"] === null ? "a root class" : c["new"])));
    });
    [["Classes with another bundle", "bundle"], ["Classes with another live count", "count"]].forEach(function (k) {
      list(k[0], cl[k[1]], function (li, c) {
        classItem(li, c["class"]);
        li.appendChild(el("span", "why", "  " + c.old + " \u2192 " + c["new"]));
      });
    });
  }

  // ---- Start ----------------------------------------------------------------

  if (TWO) document.body.classList.add("two");
  document.title = (TWO ? REGS[0].label + " \u2192 " + REGS[1].label : REGS[0].label) + " \u2014 ancestrix-view";
  function base(label) { return label.substring(label.lastIndexOf("/") + 1); }
  $("title").textContent = TWO ? base(REGS[0].label) + "  \u2192  " + base(REGS[1].label) : base(REGS[0].label);
  $("title").title = TWO ? REGS[0].label + "  \u2192  " + REGS[1].label : REGS[0].label;
  planeNames.forEach(function (p) {
    var b = el("button", null, p);
    b.type = "button";
    b.plane = p;
    b.addEventListener("click", function () { showPlane(p); });
    $("planes").appendChild(b);
  });
  var notes = DATA.notes || [];
  if (notes.length) {
    $("notes").hidden = false;
    $("notes-head").textContent = notes.length === 1 ? "A note on reading the dump" : notes.length + " notes on reading the dumps";
    notes.forEach(function (n) { $("notes-list").appendChild(el("li", null, n)); });
  }
  if (planeNames.length) {
    showPlane(planeNames.indexOf("IOService") >= 0 ? "IOService" : planeNames[0]);
    drawDiffs();
    if (!onHash()) select(rootNode(current));
  }
  // For the benchmark and the tests: open a path, and an entry's first path.
  window.ancestrixView = { openPath: openPath, pathOf: pathOf };
  document.body.setAttribute("data-ready", String(performance.now()));
})();
