"""Stand-in for the platform's YAML parser module.

A configuration file is data: it is read with PyYAML's safe loader, so no tag in it can
construct arbitrary Python objects.
"""

import yaml


class YamlParser:
    @staticmethod
    def parse(path):
        with open(path, "r", encoding="utf-8") as fh:
            return yaml.safe_load(fh)
