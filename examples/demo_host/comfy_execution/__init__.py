"""The stand-in host's execution package: only its graph builder (graph_utils)."""
