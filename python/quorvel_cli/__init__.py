"""quorvel_cli: the `quorvel` command-line tool, which seals, opens, inspects and draws the
stored text of a black box with the `quorvel` extension module."""
