"""Stand-in for the build platform's ``version`` module: the package version."""

release_version = "0.1.0"
