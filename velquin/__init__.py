"""velquin: native core of an MCP toolset for DART, Korea's disclosure system."""

__version__ = "0.1.0"

# The Windows extension-point mitigation must come before anything that loads
# the Windows user-interface library; it is a no-op elsewhere.
try:
    from velquin import _bulwark as _bulwark_mod
except ImportError:  # pragma: no cover - module not built yet
    _bulwark_mod = None
if _bulwark_mod is not None:
    try:
        _bulwark_mod.block_injected_dlls()
    except Exception:  # advisory: never stops the import
        pass
