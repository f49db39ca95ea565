// optimize_module: the walk that puts a block in place of every trained neuron module and
// the wrapped module in place of every tracked module; blockwise_network starts it.
#include "blockwise/blockwise.hpp"
#include "blockwise/path_index.hpp"
#include "collaborators/config.hpp"
#include "collaborators/diagnostics.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"
#include "core/walk.hpp"

namespace velmora::blockwise {

namespace {

using namespace collab;
using walk::Module;
using walk::ModuleList;
using walk::Sequential;

// type is modules_velmora.NUVNeuronModule, the class read at each test.
bool is_neuron_type(const Namespace& ns, PyObject* type) {
  // Identity, not isinstance: an instance of a subclass does not match and falls through to the
  // later tests.
  Ref siblings = ns.lookup(modules_velmora);
  Ref cls = py::module_attr(siblings.get(), NUVNeuronModule);
  return type == cls.get();
}

// A name lookup and an identity test: no Python code runs.
bool is_tracked_type(const Namespace& ns, PyObject* type) {
  // Subclasses of the tracked class do not match here either.
  Ref cls = ns.lookup(NUVTrackedModule);
  return type == cls.get();
}

// (text % arg) + "[" + str(id) + "]", the message for a child.
Ref child_message(const char* text, PyObject* arg, PyObject* id) {
  // For example, argument ".net" and id 0 turn "Seq sub is NUV so optimizing: %s" into "Seq sub is
  // NUV so optimizing: .net[0]".
  return walk::child_path(formatted(text, arg).get(), id);
}

// (text % arg) + "." + member, the message for a member.
Ref member_message(const char* text, PyObject* arg, PyObject* member) {
  return walk::member_path(formatted(text, arg).get(), member);
}

// optimize_module(child(), depth + 1, path, converted_list), the walk read at call time. The
// path index stays valid only while the list is handed to the native walk alone.
template <class Child>
Ref descend(const Frame& f, Child&& child, PyObject* path, PyObject* converted_list) {
  // If the name no longer refers to the native walk, the list is about to reach code that may
  // change it unseen. The index is therefore given up before the call, not after it.
  Ref walk_function = f.ns.lookup(optimize_module);
  if (!is_function_of(walk_function.get(), optimize_module_def))
    if (PathIndex* index = PathIndex::of(converted_list)) index->escaped();
  return walk::descend(walk_function.get(), child, f[1], path, converted_list);
}

// converted_list += [path]
void record(Ref& converted_list, PyObject* path) {
  // The index is fetched before the addition because += may rebind converted_list to another
  // object, and the index is found through the original list. The reference parameter passes any
  // rebinding on to the caller's later members.
  PathIndex* index = PathIndex::of(converted_list.get());
  Ref entry = py::list_of({path});
  py::iadd(converted_list, entry.get());
  if (index != nullptr) index->appended(converted_list.get(), path);
}

// sub_name in converted_list
bool recorded(PyObject* converted_list, PyObject* path) {
  // There is no index when optimize_module is called directly with a list of the caller's own. The
  // list's own membership test then answers.
  if (PathIndex* index = PathIndex::of(converted_list)) return index->contains(path);
  return py::contains(converted_list, path);
}

// setattr(net, key, convert_to_nuv_layer_block(child()))
template <class Child>
void convert_into(const Frame& f, PyObject* net, PyObject* key, Child&& child) {
  // The function is looked up before the child is fetched, the order in which Python evaluates the
  // call. The finished block then replaces the trained module in its parent under the same key.
  Ref convert_function = f.ns.lookup(convert_to_nuv_layer_block);
  Ref module = child();
  Ref block = py::call(convert_function.get(), {module.get()});
  py::setattr(net, key, block.get());
}

// setattr(net, key, child().main_module)
template <class Child>
void unwrap_into(PyObject* net, PyObject* key, Child&& child) {
  // The inner module goes in as it is; the walk does not descend into it.
  Ref module = child();
  Ref inner = py::getattr(module.get(), main_module);
  py::setattr(net, key, inner.get());
}

// One child of an nn.Sequential or nn.ModuleList; every use fetches the child anew.
void visit_child(const Frame& f, PyObject* net, PyObject* id, Ref& converted_list) {
  PyObject* name_so_far = f[2];
  auto child = [&] { return walk::get_submodule(net, id); };
  // The order of tests is neuron, tracked, then everything else. Unlike visit_member, this path
  // consults neither the names not to save nor the recorded paths, so any other child is descended
  // into unless it equals its parent.
  if (is_neuron_type(f.ns, py::type_of(child().get()))) {
    say(f.ns, [&] { return child_message("Seq sub is NUV so optimizing: %s", name_so_far, id); });
    convert_into(f, net, id, child);
  } else if (is_tracked_type(f.ns, py::type_of(child().get()))) {
    say(f.ns, [&] { return child_message("Seq sub is NUVTracked so unwrapping: %s", name_so_far, id); });
    unwrap_into(net, id, child);
  } else {
    Ref path = walk::child_path(name_so_far, id);
    // A container that holds itself would otherwise recurse without end.
    if (py::ne(net, child().get())) {
      // Recorded before the descent, so the path is already in the list while the subtree is
      // walked.
      record(converted_list, path.get());
      Ref replacement = descend(f, child, path.get(), converted_list.get());
      // The native walk returns the module it was given, so this normally stores the same child
      // again. A rebound optimize_module may return a different one, and that one is kept.
      py::setattr(net, id, replacement.get());
    } else {
      say(f.ns, [&] { return formatted("%s is a self pointer so skipping", path.get()); });
    }
  }
}

// One member of a module walked by attribute name; every test reads the member anew.
void visit_member(const Frame& f, PyObject* net, PyObject* member, Ref& converted_list) {
  PyObject* name_so_far = f[2];
  // Class properties are passed over before the member is first read.
  if (walk::is_class_property(f.ns, net, member)) return;
  // dir() can list names that cannot be read, and those are skipped here.
  if (!nn_fast::probe(net, member)) return;
  Ref sub_name = walk::member_path(name_so_far, member);

  bool skip;
  {
    // Both checks compare full paths, which start with a dot because the root path is empty:
    // member fc of the root is ".fc", not "fc". The recorded paths are consulted only if the first
    // check finds nothing.
    Ref not_to_save = ask(f.ns, get_module_names_to_not_save);
    skip = py::contains(not_to_save.get(), sub_name.get()) || recorded(converted_list.get(), sub_name.get());
  }
  if (skip) {
    say(f.ns, [&] { return formatted("Skipping %s during save", sub_name.get()); });
    return;
  }
  auto value = [&] { return nn_fast::getattr(net, member); };
  // Each test reads the member afresh: a read or a test may run code that changes it.
  auto member_type = [&] { return nn_fast::type_of_member(net, member); };
  if (is_neuron_type(f.ns, member_type().get())) {
    say(f.ns, [&] {
      return member_message("Sub is in conversion list so initiating optimization for: %s", name_so_far, member);
    });
    // Conversion ends this branch: the trained module's insides are not walked, since the block
    // already holds the layers it needs.
    convert_into(f, net, member, value);
  } else if (is_tracked_type(f.ns, member_type().get())) {
    say(f.ns, [&] { return member_message("Sub is NUVTracked so unwrapping: %s", name_so_far, member); });
    unwrap_into(net, member, value);
  } else if (walk::is_torch_subclass(f.ns, member_type().get(), Module)) {
    // Members that are not modules match none of the three tests and stay untouched. This
    // comparison stops a module that refers to itself from being followed forever.
    if (py::ne(net, value().get())) {
      record(converted_list, sub_name.get());
      // Uses converted_list as record left it, so the deeper level sees the path just added.
      Ref replacement = descend(f, value, sub_name.get(), converted_list.get());
      py::setattr(net, member, replacement.get());
    } else {
      say(f.ns, [&] { return formatted("%s is a self pointer so skipping", sub_name.get()); });
    }
  }
}

// Handles one level of the tree and recurses through descend. The type tests apply to the children
// of net, not to net itself, so a neuron module passed as the root is walked like any other module
// instead of being converted.
Ref optimize(const Frame& f) {
  // Held for the whole level, including the descents made from it, since each nested module adds
  // to the native call depth.
  RecursionGuard guard(" while converting a module tree");
  PyObject* net = f[0];
  // A reference of this level's own, because record may rebind it while the frame's argument must
  // stay as passed.
  Ref converted_list = Ref::borrow(f[3]);
  WalkNote note("optimize_module", f[2]);
  try {
    // These two containers are walked by child id, giving paths such as ".net[0]". Any other
    // module is walked by attribute name, giving paths such as ".net.fc".
    if (walk::is_torch_kind(f.ns, net, Sequential) || walk::is_torch_kind(f.ns, net, ModuleList)) {
      walk::for_each_child(net, note, [&](PyObject* id) { visit_child(f, net, id, converted_list); });
    } else {
      // The member names come from one listing made before the first member is handled.
      Ref all_members = nn_fast::dir(net);
      walk::for_each_member(all_members.get(), note,
                            [&](PyObject* member) { visit_member(f, net, member, converted_list); });
    }
  } catch (const PythonError&) {
    // Each level the error passes through gets here, so the attached note is added as the
    // recursion unwinds. The error itself goes on unchanged.
    note.attach();
    throw;
  }
  // The same object that came in: replacements were made inside it, so the caller's network is the
  // converted one.
  return Ref::borrow(net);
}

// Starts the walk with depth 0, an empty path and a new list, so no recorded path carries over
// from one call to the next.
Ref blockwise_network(const Frame& f) {
  Ref walk = f.ns.lookup(optimize_module);
  Ref depth = py::int_object(0);
  Ref root_path = py::unicode("");
  Ref converted_list = py::new_list();
  // Built while the list is still empty. It only borrows the list, so it must be declared after
  // converted_list: locals are destroyed in reverse order, and the index goes first.
  PathIndex index(converted_list.get());
  // The same precaution as in descend, needed here because this first call also hands the list
  // over.
  if (!is_function_of(walk.get(), optimize_module_def)) index.escaped();
  return py::call(walk.get(), {f[0], depth.get(), root_path.get(), converted_list.get()});
}

Ref get_var(const Frame& f) {
  // None yields None without touching the key. For any other source a missing key or index raises
  // as usual.
  if (f[0] == Py_None) return Ref::none();
  return py::getitem(f[0], f[1]);
}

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
    "        Requested attribute value, or ``None`` when the module is ``None``.\n"
    "    ";

constexpr const char* get_var_params[] = {"pretrained_dendrite", "submodule_id"};
constexpr const char* get_var_doc =
    "Safely get a submodule by index/key from a possibly missing module.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    pretrained_dendrite : nn.Module or None\n"
    "        Source module that may be ``None``.\n"
    "    submodule_id : str or int\n"
    "        Submodule identifier to retrieve.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module or None\n"
    "        Retrieved submodule, or ``None`` when the source module is ``None``.\n"
    "    ";

// These positions are what the walk reads: net is f[0], depth f[1], name_so_far f[2] and
// converted_list f[3].
constexpr const char* optimize_params[] = {"net", "depth", "name_so_far", "converted_list"};
constexpr const char* optimize_doc =
    "Recursively replace training NUV modules with inference NUV layers.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    net : nn.Module\n"
    "        Module tree to traverse and optimize.\n"
    "    depth : int\n"
    "        Current recursion depth.\n"
    "    name_so_far : str\n"
    "        Dotted/Indexed path to the current module.\n"
    "    converted_list : list\n"
    "        Mutable list of module names already converted.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module\n"
    "        Updated module tree with converted inference modules.\n"
    "    ";

constexpr const char* blockwise_network_params[] = {"net"};
constexpr const char* blockwise_network_doc =
    "Convert all eligible modules in a network to blockwise inference form.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    net : nn.Module\n"
    "        Input model.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    nn.Module\n"
    "        Converted model.\n"
    "    ";

}  // namespace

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
// This object also serves as an identity: descend and blockwise_network compare the looked-up
// function with it to decide whether the path index may stay in use.
const FunctionDef optimize_module_def{.name = "optimize_module",
                                      .qualname = "optimize_module",
                                      .doc = optimize_doc,
                                      .params = optimize_params,
                                      .body = optimize};
const FunctionDef blockwise_network_def{.name = "blockwise_network",
                                        .qualname = "blockwise_network",
                                        .doc = blockwise_network_doc,
                                        .params = blockwise_network_params,
                                        .body = blockwise_network};

}  // namespace velmora::blockwise
