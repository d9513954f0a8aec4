"""The readers of dump forms, one module a form: each takes the bytes of a dump
and fills the model; forms.py tells which form a dump is."""
