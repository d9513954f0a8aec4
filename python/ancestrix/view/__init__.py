# The page of ancestrix-view: a registry, or two side by side, as one HTML file
# that holds its data and its code.
