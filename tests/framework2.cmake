# framework tests: see framework2 test modules
