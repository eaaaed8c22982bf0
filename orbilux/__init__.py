"""orbilux: client of the tabular AutoML platform (main module: orbilux.orbilux)."""
