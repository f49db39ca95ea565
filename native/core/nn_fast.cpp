#include "core/nn_fast.hpp"

#include <cstdint>
#include <iterator>

#include "core/names.hpp"
#include "core/ops.hpp"
#include "core/type_cache.hpp"

namespace velmora::nn_fast {

namespace {

const Name len_name{"__len__"};
const Name parameters{"_parameters"};
const Name buffers{"_buffers"};
const Name modules{"_modules"};
const Name size_name{"_size"};
const Name item_by_idx{"_get_item_by_idx"};
const Name abs_string_index{"_get_abs_string_index"};
const Name dict_name{"__dict__"};
const Name get_submodule_name{"get_submodule"};

struct Stock {
  getattrofunc getattro = nullptr;          // the attribute slot of nn.Module
  PyObject* object_getattribute = nullptr;  // object.__getattribute__
  PyObject* module_getattr = nullptr;       // nn.Module.__getattr__
  PyObject* sequential_getitem = nullptr;
  PyObject* sequential_len = nullptr;
  PyObject* sequential_item_by_idx = nullptr;
  PyObject* parameter_list_getitem = nullptr;
  PyObject* parameter_list_len = nullptr;
  PyObject* parameter_list_abs_index = nullptr;
  PyObject* module_dir = nullptr;  // nn.Module.__dir__
  // The containers whose __dir__ only drops all-digit names from super().__dir__(): none is
  // left by then, since Module.__dir__ has dropped every name that starts with a digit.
  struct ContainerDir {
    PyObject* cls = nullptr;
    PyObject* dir = nullptr;
  } container_dirs[3];
  PyObject* object_class = nullptr;   // object.__class__
  PyObject* get_submodule = nullptr;  // nn.Module.get_submodule
  getter dict_getter = nullptr;       // what reads `__dict__` of a Python class's instances
};
// Captured by the first module execution and kept for the life of the process: torch's own
// methods, which the shortcuts compare with.
Stock stock;

// str(i) for the first ParameterList entries, made with the stock.
PyObject* index_names[64] = {};

// cls.__dict__[name], kept for the life of the process. A torch whose class does not define
// the method gets a new object() in its place: equal to nothing a lookup can find, so the
// shortcut that compares with it never applies.
PyObject* own_dict_entry(PyObject* cls, PyObject* name) {
  Ref dict = own(PyObject_GetAttrString(cls, "__dict__"));
  if (PyObject* value = PyObject_GetItem(dict.get(), name)) return value;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise();
  PyErr_Clear();
  return own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).release();
}

PyObject* type_lookup(PyObject* obj, PyObject* name) { return _PyType_Lookup(Py_TYPE(obj), name); }

// The instance dict, as the generic attribute lookup finds it (not through `__dict__`). The
// caller holds it, as CPython does, across lookups that can run a key's __eq__.
Ref instance_dict(PyObject* obj) {
  PyObject** dict_ptr = _PyObject_GetDictPtr(obj);
  return dict_ptr != nullptr ? Ref::borrow(*dict_ptr) : Ref();
}

bool dict_holds(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) raise();
  return value != nullptr;
}

// Whether `obj`'s own dict holds `name`, shadowing a method of its class.
bool instance_has(PyObject* obj, PyObject* name) {
  Ref dict = instance_dict(obj);
  return dict && dict_holds(dict.get(), name);
}

bool dict_attribute_is_standard(PyTypeObject* type) {
  PyObject* descr = _PyType_Lookup(type, dict_name);
  return descr != nullptr && Py_IS_TYPE(descr, &PyGetSetDescr_Type) &&
         reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get == stock.dict_getter;
}

// What a type's attribute hooks are, remembered while the type is unchanged: its version tag
// changes whenever it or one of its bases is modified.
struct HookKinds {
  bool generic;  // reads start with object.__getattribute__
  bool stock;    // ... and fall back to nn.Module.__getattr__, whose `self.__dict__` is the real one
};

constinit Immortal<TypeCache<HookKinds>> hook_cache;

HookKinds hook_kinds(PyTypeObject* type) {
  TypeCache<HookKinds>& cache = hook_cache.value;
  if (const HookKinds* known = cache.find(type)) return *known;
  const getattrofunc slot = type->tp_getattro;
  const bool object_first = _PyType_Lookup(type, names::dunder_getattribute) == stock.object_getattribute;
  HookKinds kinds{};
  kinds.generic = object_first && (slot == PyObject_GenericGetAttr || slot == stock.getattro);
  kinds.stock = object_first && slot == stock.getattro &&
                _PyType_Lookup(type, names::dunder_getattr) == stock.module_getattr && dict_attribute_is_standard(type);
  cache.store(type, kinds);
  return kinds;
}

// Attribute reads on `obj` behave as nn.Module's: generic lookup, then nn.Module.__getattr__.
bool stock_attributes(PyObject* obj) { return hook_kinds(Py_TYPE(obj)).stock; }

// Attribute reads on `obj` start with object.__getattribute__ (an nn.Module __getattr__, if
// any, only runs after it fails).
bool generic_attributes(PyObject* obj) { return hook_kinds(Py_TYPE(obj)).generic; }

// Whether reading `name` on `obj` just binds a plain Python function of its class: a function
// is a non-data descriptor, so only an instance attribute of that name could take its place.
bool binds_plain_function(PyObject* obj, PyObject* name) {
  if (!PyUnicode_CheckExact(name) || !generic_attributes(obj)) return false;
  PyObject* descr = type_lookup(obj, name);
  return descr != nullptr && Py_IS_TYPE(descr, &PyFunction_Type) && !instance_has(obj, name);
}

enum class Lookup { found, missing, unknown };

// Where the stock hooks would find `name`: the instance dict (no class attribute of that
// name exists), else `self.__dict__["_parameters"]`, `["_buffers"]`, `["_modules"]` in that
// order, the instance dict read afresh for each as nn.Module.__getattr__ reads `self.__dict__`.
// `found` sets `value`.
Lookup stock_lookup(PyObject* obj, PyObject* name, Ref& value) {
  if (!PyUnicode_CheckExact(name) || !stock_attributes(obj)) return Lookup::unknown;
  if (type_lookup(obj, name) != nullptr) return Lookup::unknown;
  {
    Ref dict = instance_dict(obj);
    if (!dict || !PyDict_CheckExact(dict.get())) return Lookup::unknown;
    if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) {
      value = Ref::borrow(found);
      return Lookup::found;
    }
    if (PyErr_Occurred()) raise();
  }
  for (PyObject* store : {parameters.get(), buffers.get(), modules.get()}) {
    Ref dict = instance_dict(obj);
    if (!dict || !PyDict_CheckExact(dict.get())) return Lookup::unknown;
    PyObject* found_entries = PyDict_GetItemWithError(dict.get(), store);
    if (found_entries == nullptr) {
      if (PyErr_Occurred()) raise();
      continue;
    }
    Ref entries = Ref::borrow(found_entries);
    if (!PyDict_CheckExact(entries.get())) return Lookup::unknown;
    if (PyDict_GET_SIZE(entries.get()) == 0) continue;  // a module without parameters, say
    if (PyObject* found = PyDict_GetItemWithError(entries.get(), name)) {
      value = Ref::borrow(found);
      return Lookup::found;
    }
    if (PyErr_Occurred()) raise();
  }
  return Lookup::missing;
}

// `obj.<name>` for one of the private dicts or counters the stock container methods read.
Ref stock_private(PyObject* obj, PyObject* name) {
  Ref value;
  return stock_lookup(obj, name, value) == Lookup::found ? std::move(value) : Ref();
}

// len() of a stock Sequential or ParameterList, or -1 when the shortcut does not apply.
Py_ssize_t stock_len(PyObject* obj) {
  PyObject* len_function = type_lookup(obj, len_name);
  if (len_function == nullptr) return -1;
  if (len_function == stock.sequential_len) {
    Ref children = stock_private(obj, modules);
    return children && PyDict_CheckExact(children.get()) ? PyDict_GET_SIZE(children.get()) : -1;
  }
  if (len_function == stock.parameter_list_len) {
    Ref size = stock_private(obj, size_name);
    if (!size || !PyLong_CheckExact(size.get())) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(size.get());
    if (n < 0) {
      PyErr_Clear();
      return -1;
    }
    return n;
  }
  return -1;
}

// str(i), the name a ParameterList gives its entry i.
Ref index_name(Py_ssize_t i) {
  if (i < static_cast<Py_ssize_t>(std::size(index_names))) return Ref::borrow(index_names[i]);
  return own(PyUnicode_FromFormat("%zd", i));
}

}  // namespace

void init(PyObject* torch_nn) {
  Ref module_class = own(PyObject_GetAttrString(torch_nn, "Module"));
  Ref sequential = own(PyObject_GetAttrString(torch_nn, "Sequential"));
  Ref parameter_list = own(PyObject_GetAttrString(torch_nn, "ParameterList"));
  stock.getattro = reinterpret_cast<PyTypeObject*>(module_class.get())->tp_getattro;
  stock.object_getattribute = Py_NewRef(_PyType_Lookup(&PyBaseObject_Type, names::dunder_getattribute));
  stock.module_getattr = own_dict_entry(module_class.get(), names::dunder_getattr);
  stock.sequential_getitem = own_dict_entry(sequential.get(), names::dunder_getitem);
  stock.sequential_len = own_dict_entry(sequential.get(), len_name);
  stock.sequential_item_by_idx = own_dict_entry(sequential.get(), item_by_idx);
  stock.parameter_list_getitem = own_dict_entry(parameter_list.get(), names::dunder_getitem);
  stock.parameter_list_len = own_dict_entry(parameter_list.get(), len_name);
  stock.parameter_list_abs_index = own_dict_entry(parameter_list.get(), abs_string_index);
  stock.module_dir = own_dict_entry(module_class.get(), names::dunder_dir);
  int i = 0;
  for (const char* name : {"Sequential", "ModuleList", "ParameterList"}) {
    Ref cls = own(PyObject_GetAttrString(torch_nn, name));
    stock.container_dirs[i++] = {Py_NewRef(cls.get()), own_dict_entry(cls.get(), names::dunder_dir)};
  }
  stock.object_class = Py_NewRef(_PyType_Lookup(&PyBaseObject_Type, names::dunder_class));
  stock.get_submodule = own_dict_entry(module_class.get(), get_submodule_name);
  // nn.Module's `__dict__` is the descriptor the interpreter gives a class whose instances
  // have a dict; its getter serves every such class.
  PyObject* dict_descr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(module_class.get()), dict_name);
  if (dict_descr != nullptr && Py_IS_TYPE(dict_descr, &PyGetSetDescr_Type))
    stock.dict_getter = reinterpret_cast<PyGetSetDescrObject*>(dict_descr)->d_getset->get;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(index_names)); ++i)
    index_names[i] = own(PyUnicode_FromFormat("%zd", i)).release();
}

bool standard_dict_attribute(PyTypeObject* type) { return dict_attribute_is_standard(type); }

PyObject* class_function(PyObject* obj, PyObject* name) {
  return binds_plain_function(obj, name) ? type_lookup(obj, name) : nullptr;
}

bool binds_class_function(PyObject* obj, PyObject* name, PyObject* function) {
  return PyUnicode_CheckExact(name) && generic_attributes(obj) && type_lookup(obj, name) == function &&
         !instance_has(obj, name);
}

Ref getattr(PyObject* module, PyObject* name) {
  Ref value;
  if (stock_lookup(module, name, value) == Lookup::found) return value;
  return py::getattr(module, name);
}

Ref stock_attribute(PyObject* module, PyObject* name) {
  Ref value;
  if (stock_lookup(module, name, value) == Lookup::found) return value;
  return Ref();
}

bool hasattr(PyObject* module, PyObject* name) {
  Ref value;
  switch (stock_lookup(module, name, value)) {
    case Lookup::found:
      return true;
    case Lookup::missing:
      return false;
    case Lookup::unknown:
      break;
  }
  return py::hasattr(module, name);
}

bool probe(PyObject* module, PyObject* name) {
  Ref value;
  if (binds_plain_function(module, name) || stock_lookup(module, name, value) != Lookup::unknown) return true;
  return py::probe_getattr(module, name);
}

Ref type_of_member(PyObject* module, PyObject* name) {
  if (binds_plain_function(module, name)) return Ref::borrow(reinterpret_cast<PyObject*>(&PyMethod_Type));
  Ref value;
  switch (stock_lookup(module, name, value)) {
    case Lookup::found:
      return Ref::borrow(py::type_of(value.get()));
    case Lookup::missing:
      return Ref::borrow(py::type_of(Py_None));
    case Lookup::unknown:
      break;
  }
  Ref read = py::getattr_or_none(module, name);
  return Ref::borrow(py::type_of(read.get()));
}

namespace {

// Whether the first class after `after` in the MRO of `type` that defines __dir__ defines it
// as nn.Module does.
bool next_dir_is_module_dir(PyTypeObject* type, PyObject* after) {
  // Held, as the interpreter's own MRO walk holds it: a class dict's key can run code that
  // assigns __bases__, which replaces the tuple.
  Ref mro = Ref::borrow(type->tp_mro);
  Py_ssize_t i = 0;
  Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
  while (i < n && PyTuple_GET_ITEM(mro.get(), i) != after) ++i;
  for (++i; i < n; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))->tp_dict;
    if (dict == nullptr) continue;
    if (PyObject* dir_function = PyDict_GetItemWithError(dict, names::dunder_dir))
      return dir_function == stock.module_dir;
    if (PyErr_Occurred()) raise();
  }
  return false;
}

// Whether instances of `type` list themselves with nn.Module.__dir__, or with a container's
// __dir__ whose super() call reaches it, and read their __class__ and __dict__ the stock way.
bool lists_as_module(PyTypeObject* type) {
  if (!hook_kinds(type).generic || _PyType_Lookup(type, names::dunder_class) != stock.object_class) return false;
  if (!dict_attribute_is_standard(type)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i)
    if (Py_TYPE(PyTuple_GET_ITEM(type->tp_mro, i)) != &PyType_Type) return false;
  PyObject* dir_function = _PyType_Lookup(type, names::dunder_dir);
  if (dir_function == stock.module_dir) return true;
  for (const auto& container : stock.container_dirs) {
    if (dir_function != container.dir) continue;
    // super() in the container's method starts after the container class itself.
    const bool defined_there = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(container.cls)->tp_dict,
                                                       names::dunder_dir) == dir_function;
    if (PyErr_Occurred()) raise();
    return defined_there && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(container.cls)) &&
           next_dir_is_module_dir(type, container.cls);
  }
  return false;
}

bool dir_keeps(PyObject* key, bool* stock_key) {
  *stock_key = PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) > 0;
  return *stock_key && !Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(key, 0));
}

// dir(cls) without the names that start with a digit (a sorted tuple), for a class whose
// instances list themselves as stock modules do; null otherwise. The caller owns a reference:
// anything that allocates may run a finalizer that replaces the cache entry.
constinit Immortal<TypeCache<Ref>> listing_cache;

Ref class_listing(PyTypeObject* type) {
  TypeCache<Ref>& cache = listing_cache.value;
  if (const Ref* known = cache.find(type)) return Ref::borrow(known->get());
  Ref kept;
  if (lists_as_module(type)) {
    Ref names = Ref::steal(PyObject_Dir(reinterpret_cast<PyObject*>(type)));
    if (!names) {
      PyErr_Clear();  // not kept: the real call will meet the error again
      return Ref();
    }
    kept = own(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      PyObject* key = PyList_GET_ITEM(names.get(), i);
      bool stock_key = false;
      if (dir_keeps(key, &stock_key)) check(PyList_Append(kept.get(), key));
      if (!stock_key) {
        kept = Ref();
        break;
      }
    }
    if (kept) kept = own(PyList_AsTuple(kept.get()));
  }
  cache.store(type, Ref::borrow(kept.get()));
  return kept;
}

// Appends the keys of one of the module's dicts that the listing keeps, as list(d.keys())
// gives them; false when a key or the dict is not what the stock listing expects.
bool append_keys(PyObject* keys, PyObject* dict) {
  if (dict == nullptr || !PyDict_CheckExact(dict)) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    bool stock_key = false;
    if (dir_keeps(key, &stock_key)) check(PyList_Append(keys, key));
    if (!stock_key) return false;
  }
  return true;
}

// sorted(class_names + own) for two sorted runs: a stable merge, so among equal names the
// class's come first, as in the concatenation.
Ref merge_sorted(PyObject* class_names, PyObject* own) {
  const Py_ssize_t n1 = PyTuple_GET_SIZE(class_names);
  const Py_ssize_t n2 = PyList_GET_SIZE(own);
  Ref merged = py::new_list(n1 + n2);
  Py_ssize_t i = 0;
  Py_ssize_t j = 0;
  Py_ssize_t k = 0;
  while (i < n1 || j < n2) {
    PyObject* next;
    if (j == n2 || (i < n1 && PyUnicode_Compare(PyList_GET_ITEM(own, j), PyTuple_GET_ITEM(class_names, i)) >= 0))
      next = PyTuple_GET_ITEM(class_names, i++);
    else
      next = PyList_GET_ITEM(own, j++);
    PyList_SET_ITEM(merged.get(), k++, Py_NewRef(next));
  }
  return merged;
}

// The stock Module.__dir__ computed here: dir(type) plus the keys of the instance dict and of
// _parameters, _modules and _buffers, without names that start with a digit, sorted. Null
// when anything departs from the stock case; the caller then makes the real call.
Ref stock_module_dir(PyObject* module) {
  Ref class_names = class_listing(Py_TYPE(module));
  if (!class_names || instance_has(module, names::dunder_dir)) return Ref();
  Ref own_names = py::new_list(0);
  Ref dict = instance_dict(module);
  if (!append_keys(own_names.get(), dict.get())) return Ref();
  for (PyObject* store : {parameters.get(), modules.get(), buffers.get()}) {
    Ref entries = stock_private(module, store);
    if (!append_keys(own_names.get(), entries.get())) return Ref();
  }
  check(PyList_Sort(own_names.get()));
  return merge_sorted(class_names.get(), own_names.get());
}

}  // namespace

Ref dir(PyObject* module) {
  if (Ref listing = stock_module_dir(module)) return listing;
  return py::call_method(module, names::dunder_dir);
}

namespace {

// torch.nn.Module as the stock get_submodule reads it now, from its own globals; null when
// reading it would take more than dict lookups.
PyObject* module_class_as_seen_by_get_submodule() {
  if (!PyFunction_Check(stock.get_submodule)) return nullptr;
  PyObject* torch = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(stock.get_submodule), names::torch);
  if (torch == nullptr) {
    if (PyErr_Occurred()) raise();
    return nullptr;
  }
  Ref torch_nn = Ref::borrow(torch);
  for (PyObject* name : {names::nn.get(), names::Module.get()}) {
    PyObject* entry = py::module_dict_entry(torch_nn.get(), name);
    if (entry == nullptr) return nullptr;
    torch_nn = Ref::borrow(entry);
  }
  return PyType_Check(torch_nn.get()) ? torch_nn.get() : nullptr;  // borrowed from torch.nn's dict
}

// Whether `target` names one attribute (no dots) that a stock module reads the stock way.
bool one_part_target(PyObject* module, PyObject* target) {
  if (!PyUnicode_CheckExact(target) || PyUnicode_GET_LENGTH(target) == 0) return false;
  const Py_ssize_t dot = PyUnicode_FindChar(target, '.', 0, PyUnicode_GET_LENGTH(target), 1);
  if (dot == -2) raise();
  return dot == -1 && generic_attributes(module) && type_lookup(module, get_submodule_name) == stock.get_submodule &&
         !instance_has(module, get_submodule_name);
}

}  // namespace

Ref get_submodule(PyObject* module, PyObject* target) {
  // The stock method with a one-part target: `hasattr(self, target)`, `getattr(self, target)`,
  // then `isinstance(value, torch.nn.Module)`, all answered from the module's own dicts. Any
  // other case, and every error, is the real call.
  Ref child;
  if (one_part_target(module, target) && stock_lookup(module, target, child) == Lookup::found) {
    PyObject* module_class = module_class_as_seen_by_get_submodule();
    if (module_class != nullptr && PyObject_TypeCheck(child.get(), reinterpret_cast<PyTypeObject*>(module_class)))
      return child;
  }
  return py::call_method(module, get_submodule_name, {target});
}

Py_ssize_t len(PyObject* container) {
  const Py_ssize_t n = stock_len(container);
  return n >= 0 ? n : py::len(container);
}

namespace {

// A stock Sequential's item: _get_item_by_idx(self._modules.values(), idx), the idx-th child in
// order. Its len(self) reads self._modules again with no Python code run since: the same dict.
Ref sequential_item(PyObject* container, Py_ssize_t index) {
  Ref children = stock_private(container, modules);
  const bool sized =
      children && PyDict_CheckExact(children.get()) && type_lookup(container, len_name) == stock.sequential_len;
  const Py_ssize_t size = sized ? PyDict_GET_SIZE(children.get()) : -1;
  if (sized && -size <= index && index < size) {
    Py_ssize_t wanted = index < 0 ? index + size : index;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(children.get(), &pos, &key, &value))
      if (wanted-- == 0) return Ref::borrow(value);
  }
  return Ref();
}

// A stock ParameterList's item: getattr(self, str(absolute index)).
Ref parameter_list_item(PyObject* container, Py_ssize_t index) {
  const Py_ssize_t size = stock_len(container);
  if (size >= 0 && -size <= index && index < size) {
    Ref key = index_name(index < 0 ? index + size : index);
    return stock_attribute(container, key.get());
  }
  return Ref();
}

// container[index] when a stock Sequential or ParameterList answers it from its dicts (so no
// code runs); null, with no error set, otherwise.
Ref stock_item(PyObject* container, Py_ssize_t index) {
  PyObject* getitem_function = type_lookup(container, names::dunder_getitem);
  if (getitem_function != nullptr && getitem_function == stock.sequential_getitem &&
      type_lookup(container, item_by_idx) == stock.sequential_item_by_idx && !instance_has(container, item_by_idx))
    return sequential_item(container, index);
  if (getitem_function != nullptr && getitem_function == stock.parameter_list_getitem &&
      type_lookup(container, abs_string_index) == stock.parameter_list_abs_index &&
      !instance_has(container, abs_string_index))
    return parameter_list_item(container, index);
  return Ref();
}

}  // namespace

Ref getitem(PyObject* container, Py_ssize_t index) {
  if (Ref entry = stock_item(container, index)) return entry;
  return py::getitem(container, index);
}

}  // namespace velmora::nn_fast
