# The page: one HTML file that holds the registries' data and the page's own
# script and style, under a Content-Security-Policy that lets the page load
# nothing, from the network or from any other file, and run no script but its
# own (by its hash).
import base64
import hashlib
import html
import pkgutil
import re

from .data import registry_data, script_text

PLACE = re.compile(r"@(CSP|TITLE|CSS|DATA|SCRIPT)@")


def part(name):
    data = pkgutil.get_data(__name__.rpartition(".")[0], name)
    if data is None:
        raise OSError("the page's %s is missing" % name)
    return data.decode("utf-8")


def digest(text):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii")


def page_text(viewed, differences=None):
    """The page of the Viewed registries (one, or old and new) as text; with
    two, DIFFERENCES is what differs (view/compared.py)."""
    script = part("view.js")
    css = part("view.css")
    # The page's own parts stand inside <script> and <style> as they are.
    if "</script" in script.lower() or "<!--" in script or "</style" in css.lower():
        raise OSError("the page's script or style would end its element")
    payload = {"regs": [registry_data(v) for v in viewed], "notes": [n for v in viewed for n in v.notes]}
    if differences is not None:
        payload["diff"] = differences
    csp = ("default-src 'none'; script-src %s; style-src %s; img-src 'none'; connect-src 'none'; "
           "base-uri 'none'; form-action 'none'" % (digest(script), digest(css)))
    title = " \u2192 ".join(v.registry.label for v in viewed) + " \u2014 ancestrix-view"
    parts = {"CSP": csp, "TITLE": html.escape(title), "CSS": css, "DATA": script_text(payload), "SCRIPT": script}
    # One pass over the template: what is put in is never read again for places.
    return PLACE.sub(lambda m: parts[m.group(1)], part("page.html"))
