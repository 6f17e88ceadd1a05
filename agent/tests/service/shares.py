"""Runs one share of a Python suite: the suite's tests are dealt out among
<count> shares, so that CTest runs the shares of a long suite side by side,
each with the time-out to itself.

    shares.py <index> <count> <suite.py>   run share <index> (1 .. <count>)
    shares.py --list <count> <suite.py>    print which share runs which tests

A class's tests stay together in one share (its agent, started in
setUpClass, serves them as before), unless the class holds more than a
share's worth of the suite's tests: its tests are then dealt out one by one,
and each share that has some starts the class's agent for them, as
GoogleTest's shards set up a test suite in each shard. Each class, or test,
goes to the share holding the fewest tests so far, taken in the loader's
order (by name): the same suite file always gives the same shares, and every
test runs in exactly one of them.
"""
import importlib.util
import os
import sys
import unittest


def load_suite(path):
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return unittest.defaultTestLoader.loadTestsFromModule(module)


def deal(suite, count):
    """The suite's tests dealt out: a list of <count> lists of (class name,
    unittest.TestSuite) pairs, a class at most once in each share."""
    groups = [g for g in suite if g.countTestCases()]  # a base class without tests has nothing to deal
    most = sum(g.countTestCases() for g in groups) / count
    units = []
    for group in groups:
        name = type(next(iter(group))).__name__
        tests = list(group)
        units += [(name, [t]) for t in tests] if len(tests) > most else [(name, tests)]
    shares = [{} for _ in range(count)]
    sizes = [0] * count
    for name, tests in units:
        i = sizes.index(min(sizes))
        shares[i].setdefault(name, []).extend(tests)
        sizes[i] += len(tests)
    return [[(name, unittest.TestSuite(tests)) for name, tests in share.items()] for share in shares]


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    listing = argv[1] == "--list"
    try:
        count = int(argv[2])
        index = None if listing else int(argv[1])
    except ValueError:
        sys.stderr.write(__doc__)
        return 2
    if count < 1 or not (listing or 1 <= index <= count):
        sys.stderr.write("shares.py: share %s of %d does not exist\n" % (argv[1], count))
        return 2
    shares = deal(load_suite(argv[3]), count)
    if listing:
        for i, share in enumerate(shares, 1):
            print("%d: %s" % (i, " ".join("%s(%d)" % (n, g.countTestCases()) for n, g in share)))
        return 0
    share = shares[index - 1]
    if not share:
        sys.stderr.write("shares.py: share %d of %d has no test: use fewer shares\n" % (index, count))
        return 2
    print("share %d of %d: %s" % (index, count, " ".join("%s(%d)" % (n, g.countTestCases()) for n, g in share)),
          flush=True)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(g for _, g in share))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
