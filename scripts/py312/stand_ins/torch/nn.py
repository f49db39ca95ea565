"""Stand-in torch.nn: modules register children, parameters and buffers the way torch does."""


class Parameter:
    pass


class Module:
    def __init__(self):
        object.__setattr__(self, "_parameters", {})
        object.__setattr__(self, "_buffers", {})
        object.__setattr__(self, "_modules", {})
        object.__setattr__(self, "training", True)

    def __getattr__(self, name):
        for store in ("_parameters", "_buffers", "_modules"):
            if store in self.__dict__ and name in self.__dict__[store]:
                return self.__dict__[store][name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __setattr__(self, name, value):
        if isinstance(value, Module):
            self.__dict__.pop(name, None)
            self._modules[name] = value
        elif name in self._modules:
            del self._modules[name]
            object.__setattr__(self, name, value)
        else:
            object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name in self._modules:
            del self._modules[name]
        else:
            object.__delattr__(self, name)

    def register_buffer(self, name, value):
        self._buffers[name] = value

    def named_children(self):
        return iter(list(self._modules.items()))

    def get_submodule(self, name):
        return self._modules[name]

    def parameters(self):
        return iter([])

    def __dir__(self):
        keys = list(dir(type(self))) + list(self.__dict__) + list(self._modules) + list(self._buffers)
        return sorted(k for k in keys if not k[0].isdigit())

    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)


class Sequential(Module):
    def __init__(self, *modules):
        super().__init__()
        for i, m in enumerate(modules):
            self._modules[str(i)] = m

    def _get_item_by_idx(self, iterator, idx):
        size = len(self)
        if not -size <= idx < size:
            raise IndexError(f"index {idx} is out of range")
        return list(iterator)[idx % size]

    def __getitem__(self, idx):
        return self._get_item_by_idx(self._modules.values(), idx)

    def __len__(self):
        return len(self._modules)


class ModuleList(Sequential):
    pass


class ParameterList(Module):
    def __init__(self, values=None):
        super().__init__()
        self._size = 0

    def _get_abs_string_index(self, idx):
        return str(idx % len(self))

    def __getitem__(self, idx):
        return getattr(self, self._get_abs_string_index(idx))

    def __len__(self):
        return self._size
