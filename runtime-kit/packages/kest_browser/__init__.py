"""Browser automation: not part of the substitute runtime.

Tasks of the substitute runtime never drive a browser; AVAILABLE tells a
caller so instead of failing at import time.
"""
AVAILABLE = False
