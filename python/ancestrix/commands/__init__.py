"""The command lines: argument parsing, a few calls into the package, messages
and exit statuses."""
