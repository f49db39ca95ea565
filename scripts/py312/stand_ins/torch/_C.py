def _disabled_torch_function_impl(func, types, args=(), kwargs=None):
    raise NotImplementedError


def _is_torch_function_mode_enabled():
    return False
