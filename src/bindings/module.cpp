// The extension module: docstring, then the eight public submodules in order,
// each registering its classes and functions right after it is created, and
// last the analysis layer's private submodule.
#include <nanobind/nanobind.h>

#include "bindings/submodules.hpp"

namespace nb = nanobind;

// NB_MODULE defines the import entry point, so the name _pyliborvik must match the built
// extension's file name for Python to load it.
NB_MODULE(_pyliborvik, m) {
  using namespace orvik::py;
  m.doc() = "pyliborvik \u2014 Python bindings for liborvik ENA math primitives";

  // def_submodule attaches each submodule as an attribute of the parent, so this one is reachable
  // as _pyliborvik.adjacency once the module is imported.
  nb::module_ adjacency =
      m.def_submodule("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers");
  register_adjacency(adjacency);

  nb::module_ normalization = m.def_submodule("normalization", "Row-wise L2 normalization");
  register_normalization(normalization);

  nb::module_ modeling =
      m.def_submodule("modeling", "ENA modeling: centering, correlation, node-position solvers");
  register_modeling(modeling);

  nb::module_ accumulation = m.def_submodule("accumulation", "Network accumulation primitives");
  register_accumulation(accumulation);

  nb::module_ rotation = m.def_submodule(
      "rotation",
      "Rotation primitives: SVD, deflation, orthogonal SVD, means rotation, generalized-rotation tail.");
  // register_rotation also places the RotationResult class in this submodule, ahead of the
  // rotation functions.
  register_rotation(rotation);

  nb::module_ door = m.def_submodule("door", "Door temporal pooling and EMA smoothing");
  register_door(door);

  nb::module_ trajectory =
      m.def_submodule("trajectory", "Parametric curve fitting, derivatives, distance, and following");
  register_trajectory(trajectory);

  nb::module_ ccd = m.def_submodule("ccd", "Cross-covariance decay window-size estimation");
  register_ccd(ccd);

  // The leading underscore marks the submodule as private by Python convention; it is registered
  // last, after every public submodule.
  nb::module_ engine = m.def_submodule(
      "_engine", "Private engine entry points of the pyliborvik analysis layer (no stable interface).");
  register_engine(engine);
}
