"""The names of the sample network's labels, one a line of labels.txt beside
this file (line 0 names label 0), read as the module is imported."""
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "labels.txt"), encoding="utf-8") as f:
    NAMES = [line.strip() for line in f]


def name(label):
    return NAMES[label] if 0 <= label < len(NAMES) else "label %d" % label
