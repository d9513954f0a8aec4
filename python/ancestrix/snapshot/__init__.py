"""The snapshot: made from a dump and the class sources by one rule, and
written whole or not at all."""
