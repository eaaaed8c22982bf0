"""pandas 1.5.3 reference expressions, one module per operator family."""
