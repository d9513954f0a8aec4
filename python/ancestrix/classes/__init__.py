"""The class sources: the class names and superclasses from a dump's chains,
from class files and other machines' dumps, from the class atlas; and where
each superclass came from."""
