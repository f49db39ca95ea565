// refresh_nuv: the walk that replaces every NUVLayer block by the configured wrapper type;
// refresh_net starts it, make_module builds one wrapper.
#include "clean/clean.hpp"
#include "collaborators/config.hpp"
#include "collaborators/diagnostics.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"
#include "core/walk.hpp"

#include <cstring>

namespace velmora::clean {

namespace {

using namespace collab;
using walk::Module;
using walk::ModuleList;
using walk::Sequential;

// Kept at file level as the spelling looked up in the namespace: is_indexed_container finds
// whatever "list" means there at the time of the call, not the C type PyList_Type.
const Name list_name{"list"};
const Name empty{""};
const Name colon{": "};

// Sequential, else ModuleList, else the builtin list: an indexed container.
bool is_indexed_container(const Namespace& ns, PyObject* obj) {
  // The class of obj decides, so subclasses of the three kinds count too. The name "list" is
  // looked up only after both torch kinds have said no.
  if (walk::is_torch_kind(ns, obj, Sequential)) return true;
  if (walk::is_torch_kind(ns, obj, ModuleList)) return true;
  Ref list_type = ns.lookup(list_name);
  return py::issubclass(py::type_of(obj), list_type.get());
}

// type.__name__ == "NUVLayer": blocks are recognised by the name of their exact class.
bool is_block_type(PyObject* type) {
  // The exact test on the metaclass matters: a metaclass derived from type may give its classes a
  // __name__ of its own, which only the attribute read at the end of this function would see.
  if (Py_IS_TYPE(type, &PyType_Type)) {
    // A class whose metaclass is type itself has the name type.__name__ gives: for a static
    // type (bound methods, builtins) that is the part of tp_name after the last dot.
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    // Static types keep no name object, so the text is compared in C and nothing is allocated.
    // With tp_name "collections.deque" the dot is found and "deque" is compared; with "list" there
    // is no dot and the whole text is.
    if (!(cls->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
      const char* dot = std::strrchr(cls->tp_name, '.');
      return std::strcmp(dot != nullptr ? dot + 1 : cls->tp_name, names::NUVLayer.text()) == 0;
    }
    // A heap type answers with its current name, so a class renamed by assigning __name__ is
    // judged by the new one.
    Ref name = own(PyType_GetName(cls));
    return py::eq(name.get(), names::NUVLayer);
  }
  // This read may run Python code of the metaclass and may raise; the error goes up to the caller.
  Ref name = py::getattr(type, names::dunder_name);
  return py::eq(name.get(), names::NUVLayer);
}

// str(int(depth)), as a message shows the depth.
Ref depth_text(PyObject* depth) {
  Ref depth_number = py::int_(depth);
  return py::str(depth_number.get());
}

// "CL calling convert on " + str(net) + " depth " + D, then the path, class and depth.
void print_entry(const Namespace& ns, PyObject* net, PyObject* depth, PyObject* name_so_far) {
  // Both texts are handed over as callables, so nothing is formatted before say calls them. That
  // matters for the first one: str(net) renders the whole tree under net.
  say(
      ns,
      [&] {
        Ref net_text = py::str(net);
        Ref depth_shown = depth_text(depth);
        return own(PyUnicode_FromFormat("CL calling convert on %U depth %U", net_text.get(), depth_shown.get()));
      },
      [&] {
        Ref path_text = py::str(name_so_far);
        Ref class_name = py::getattr(py::type_of(net), names::dunder_name);
        Ref message = py::unicode("CL calling convert on ");
        message = py::add(message.get(), path_text.get());
        message = py::add(message.get(), colon);
        message = py::add(message.get(), class_name.get());
        Ref depth_shown = depth_text(depth);
        Ref tail = own(PyUnicode_FromFormat(", depth %U", depth_shown.get()));
        return py::add(message.get(), tail.get());
      });
}

// refresh_nuv(child(), depth + 1, path, converted_list), the walk read at call time.
template <class Child>
Ref descend(const Frame& f, Child&& child, PyObject* path, PyObject* converted_list) {
  // Recursion goes through the namespace, so a refresh_nuv that was rebound there takes over from
  // the next level down. It also means that every level passes through refresh again, with its
  // guard and its note.
  Ref walk_function = f.ns.lookup(refresh_nuv);
  return walk::descend(walk_function.get(), child, f[1], path, converted_list);
}

// converted_list += [path]
void record(Ref& converted_list, PyObject* path) {
  // += on a list adds the items of its right side, so the path is wrapped in a list of one; the
  // bare text "abc" would go in as "a", "b" and "c". A list grows in place and the whole walk sees
  // the new entry; for a type that makes a new object, the Ref passed by reference takes that
  // object.
  Ref entry = py::list_of({path});
  py::iadd(converted_list, entry.get());
}

// setattr(net, key, make_module(<lookup>(net, key))), both functions read at call time.
void wrap_into(const Frame& f, PyObject* net, PyObject* key, PyObject* lookup_name) {
  // Looked up in the order in which Python evaluates the nested call: the outer function first,
  // then the inner one. The assignment comes last, so if either call raises, net still has its old
  // child.
  Ref make = f.ns.lookup(make_module);
  Ref lookup = f.ns.lookup(lookup_name);
  Ref block = py::call(lookup.get(), {net, key});
  Ref wrapper = py::call(make.get(), {block.get()});
  py::setattr(net, key, wrapper.get());
}

// One child of an indexed container: walked unless it is the container itself, then wrapped
// if it is (still) a block. Every use fetches the child anew.
void visit_child(const Frame& f, PyObject* net, PyObject* id, Ref& converted_list) {
  auto child = [&] { return walk::get_submodule(net, id); };
  // A container that gives itself as a child would otherwise be walked without end. The test is
  // `!=`, so an __eq__ defined by the class has its say.
  if (py::ne(net, child().get())) {
    Ref path = walk::child_path(f[2], id);
    // Recorded before the descent, so the levels below get a list that already names this child.
    record(converted_list, path.get());
    Ref replacement = descend(f, child, path.get(), converted_list.get());
    py::setattr(net, id, replacement.get());
  }
  // A block that was walked above normally comes back as a wrapper, whose class has another name,
  // and this test fails. It still holds for a block whose type is tracked: refresh_level returns
  // such a block as it is, and it is wrapped here.
  if (is_block_type(py::type_of(child().get()))) wrap_into(f, net, id, get_pretrained_nuv_var);
}

// One member of a module walked by attribute name.
void visit_member(const Frame& f, PyObject* net, PyObject* member, Ref& converted_list) {
  PyObject* name_so_far = f[2];
  // The early exits run from here to the converted_list test, and a member that takes one is
  // neither recorded nor replaced. Class properties are sorted out before the instance is probed
  // for the member.
  if (walk::is_class_property(f.ns, net, member)) return;
  if (!nn_fast::probe(net, member)) return;
  walk::MemberPath sub_name(name_so_far, member);
  // These two are left out by name, whatever value they hold.
  if (py::eq(member, names::device) || py::eq(member, names::dtype)) return;
  {
    // Asked again for each member, so a change made by code that ran for an earlier member takes
    // effect. The scope drops the answer before the walk goes deeper.
    Ref not_to_save = ask(f.ns, get_module_names_to_not_save);
    if (sub_name.in(not_to_save.get())) return;
  }
  // converted_list is consulted for the members of the root only.
  if (py::eq(name_so_far, empty) && sub_name.in(converted_list.get())) {
    say(f.ns, [&] { return formatted("Skipping %s during save", sub_name.get()); });
    return;
  }
  auto value = [&] { return nn_fast::getattr(net, member); };
  // The member is read afresh at each test: a read or a test may run code that changes it.
  Ref member_type = nn_fast::type_of_member(net, member);
  // layer_array is let through by name because it may be a plain list, which is no torch Module;
  // the next level then walks it as an indexed container.
  if (walk::is_torch_subclass(f.ns, member_type.get(), Module) || py::eq(member, layer_array)) {
    record(converted_list, sub_name.get());
    // A member that refers back to net is recorded but not walked, which would never end.
    if (py::ne(net, value().get())) {
      Ref replacement = descend(f, value, sub_name.get(), converted_list.get());
      py::setattr(net, member, replacement.get());
    }
  }
  // The type must be read again, since the assignment above may have put a wrapper there. What is
  // still a block here, such as one of a tracked type that came back unchanged, is wrapped through
  // the attribute getter, as members are found by attribute name and not by submodule id.
  member_type = nn_fast::type_of_member(net, member);
  if (is_block_type(member_type.get())) wrap_into(f, net, member, get_pretrained_nuv_attr);
}

// Returns false when `net` is of a tracked type and its walk ends at once.
bool walk_members(const Frame& f, PyObject* net, PyObject* all_members, Ref& converted_list, WalkNote& note) {
  {
    // The class of net itself is looked for, so a subclass of a tracked type is walked as usual.
    // Indexed containers do not come this way and are walked even when their type is tracked.
    Ref tracked = ask(f.ns, get_modules_to_track);
    if (py::contains(tracked.get(), py::type_of(net))) return false;
  }
  walk::for_each_member(all_members, note, [&](PyObject* member) { visit_member(f, net, member, converted_list); });
  return true;
}

// The walk at one module; returns what stands in its place.
Ref refresh_level(const Frame& f, WalkNote& note) {
  // Held as an owned reference because net is rebound below when it is a block; f[0] itself stays
  // what the caller passed.
  Ref net = Ref::borrow(f[0]);
  print_entry(f.ns, net.get(), f[1], f[2]);

  Ref wrapper_type = f.ns.lookup(ModuleType);
  // Identity of the class, so a subclass of the wrapper type does not stop here. A container
  // reachable by two paths leads here: the first walk put wrappers into it and the second one
  // meets them. Without the return, the walk would go on into the members of a finished wrapper.
  if (py::type_of(net.get()) == wrapper_type.get()) {
    say(f.ns, [] {
      return py::unicode(
          "this is only being called because something in your model is pointed to twice by two different "
          "variables.  Highest thing on the list is one of the duplicates");
    });
    return net;
  }

  // Read before the kind of net is known, so an error from dir ends the call for an indexed
  // container too, although only the walk by members uses the names.
  Ref all_members = nn_fast::dir(net.get());
  Ref converted_list = Ref::borrow(f[3]);
  if (is_indexed_container(f.ns, net.get())) {
    walk::for_each_child(net.get(), note, [&](PyObject* id) { visit_child(f, net.get(), id, converted_list); });
  } else if (!walk_members(f, net.get(), all_members.get(), converted_list, note)) {
    // This return skips the block test below, so a tracked block comes back unwrapped, and it is
    // the caller's own test that may wrap it.
    return net;
  }
  // Done after the children, so the wrapper is built around a block whose inside has been
  // converted. Nothing here stores the wrapper in a parent: the caller has to use the returned
  // object, and for the root that is whoever called refresh_net.
  if (is_block_type(py::type_of(net.get()))) {
    Ref make = f.ns.lookup(make_module);
    net = py::call(make.get(), {net.get()});
  }
  return net;
}

// The guard bounds the depth of the C++ stack, since each level of the tree nests another call of
// this function. An error raised below passes through the handler of every level on its way up;
// only Python errors get the note, and the same error is thrown on.
Ref refresh(const Frame& f) {
  RecursionGuard guard(" while refreshing a module tree");
  WalkNote note("refresh_nuv", f[2]);
  try {
    return refresh_level(f, note);
  } catch (const PythonError&) {
    note.attach();
    throw;
  }
}

// The empty path is what visit_member takes for the root. The list is new for each call, so names
// recorded by an earlier refresh cannot make this one skip members.
Ref refresh_net(const Frame& f) {
  Ref walk = f.ns.lookup(refresh_nuv);
  Ref depth = py::int_object(0);
  Ref root_path = py::unicode("");
  Ref converted_list = py::new_list();
  return py::call(walk.get(), {f[0], depth.get(), root_path.get(), converted_list.get()});
}

// refresh_level recognises finished wrappers by the same name, ModuleType, so what is bound there
// must be the class of the objects it makes; a factory function would leave them unrecognised.
Ref make_module_body(const Frame& f) {
  Ref wrapper_type = f.ns.lookup(ModuleType);
  return py::call(wrapper_type.get(), {f[0]});
}

// With None as the source the id is not looked at, so even an unknown one gives None; with a
// module, a failed lookup raises.
Ref get_var(const Frame& f) {
  if (f[0] == Py_None) return Ref::none();
  return walk::get_submodule(f[0], f[1]);
}

constexpr const char* make_module_params[] = {"module"};
constexpr const char* make_module_doc =
    "Create the configured wrapper module type for a module.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    module : nn.Module\n"
    "        Module to wrap.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module\n"
    "        Wrapped module instance.\n"
    "    ";

constexpr const char* refresh_net_params[] = {"pretrained_dendrite"};
constexpr const char* refresh_net_doc =
    "Refresh a network by converting eligible modules to threaded wrappers.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    pretrained_dendrite : nn.Module\n"
    "        Network or module tree to refresh.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module\n"
    "        Refreshed network.\n"
    "    ";

// The order is the contract with the body: f[0] is net, f[1] depth, f[2] name_so_far and f[3]
// converted_list. Moving a name here means changing the indices in refresh, refresh_level, the
// visit functions and descend.
constexpr const char* refresh_nuv_params[] = {"net", "depth", "name_so_far", "converted_list"};
constexpr const char* refresh_nuv_doc =
    "Recursively replace NUVLayer instances with threaded inference wrappers.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    net : nn.Module\n"
    "        Module tree to update.\n"
    "    depth : int\n"
    "        Current recursion depth.\n"
    "    name_so_far : str\n"
    "        Dotted/indexed path to the current module.\n"
    "    converted_list : list\n"
    "        Mutable list of module names already visited.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module\n"
    "        Updated module tree.\n"
    "    ";

constexpr const char* get_attr_params[] = {"pretrained_dendrite", "member"};
constexpr const char* get_attr_doc =
    "Safely get an attribute from a possibly missing module.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    pretrained_dendrite : nn.Module or None\n"
    "        Source module that may be ``None``.\n"
    "    member : str\n"
    "        Attribute name to retrieve.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    Any\n"
    "        Requested attribute value, or ``None`` if source module is ``None``.\n"
    "    ";

constexpr const char* get_var_params[] = {"pretrained_dendrite", "submodule_id"};
constexpr const char* get_var_doc =
    "Safely get a named child module from a possibly missing module.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    pretrained_dendrite : nn.Module or None\n"
    "        Source module that may be ``None``.\n"
    "    submodule_id : str\n"
    "        Submodule identifier passed to ``get_submodule``.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module or None\n"
    "        Retrieved submodule, or ``None`` when source module is ``None``.\n"
    "    ";

}  // namespace

// The definitions stand outside the unnamed namespace because module.cpp binds them. The walk
// finds the functions by these names at run time, so a changed name must change in the lookups
// above as well.
const FunctionDef make_module_def{.name = "make_module",
                                  .qualname = "make_module",
                                  .doc = make_module_doc,
                                  .params = make_module_params,
                                  .body = make_module_body};
const FunctionDef refresh_nuv_def{.name = "refresh_nuv",
                                  .qualname = "refresh_nuv",
                                  .doc = refresh_nuv_doc,
                                  .params = refresh_nuv_params,
                                  .body = refresh};
const FunctionDef refresh_net_def{.name = "refresh_net",
                                  .qualname = "refresh_net",
                                  .doc = refresh_net_doc,
                                  .params = refresh_net_params,
                                  .body = refresh_net};
const FunctionDef get_attr_def{.name = "get_pretrained_nuv_attr",
                               .qualname = "get_pretrained_nuv_attr",
                               .doc = get_attr_doc,
                               .params = get_attr_params,
                               .body = walk::pretrained_attr};
const FunctionDef get_var_def{.name = "get_pretrained_nuv_var",
                              .qualname = "get_pretrained_nuv_var",
                              .doc = get_var_doc,
                              .params = get_var_params,
                              .body = get_var};

}  // namespace velmora::clean
