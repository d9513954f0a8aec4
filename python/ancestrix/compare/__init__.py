"""The comparison of two registries, and its reports: text, JSON and a Graphviz
graph."""
