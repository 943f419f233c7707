# modhost command-line tests
