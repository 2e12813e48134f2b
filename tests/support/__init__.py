"""Support code shared by the test modules: a fake HTTP service on 127.0.0.1, DART's replies
and stand-ins, a file-backed keychain, isolated homes and environments, the console
scripts run as a user runs them, and lxml's reading of the exchange's listed-company page
(which bench/market.py times too).

tests/ is on the import path while pytest runs (tests/conftest.py sits in a folder that is
no package), so a test module imports this package as `support`.
"""
