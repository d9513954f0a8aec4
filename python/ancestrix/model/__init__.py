"""What a dump gives, whatever its form: the model that every reader fills and
every command reads."""
