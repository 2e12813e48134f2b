"""velquin: native core of an MCP toolset for DART, Korea's disclosure system."""

# The Windows extension-point mitigation comes first, before anything that could
# load the Windows user-interface library; it does nothing elsewhere and never
# stops the import.
try:
    from velquin import _bulwark as _bulwark_mod

    _bulwark_mod.block_injected_dlls()
except Exception:  # pragma: no cover - module not built yet, or an advisory failure
    pass

__version__ = "0.1.0"
