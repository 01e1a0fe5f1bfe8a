// The end of a kernel process: asked to end (terminate_kernel), as the
// departure of its workbook's add-in and that add-in's return see it, and
// however else it ends, as its connection and its process group see it.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Forgets `connection`, the kernel connection of a workbook whose add-in has
// left, once its kernel `process`, which terminate_kernel is ending, has ended
// or been killed; at once when that process is not being ended. The calls
// sent to it meanwhile are dropped with it.
void forget_kernel_connection_once_ended(py::handle manager, py::handle workbook_id, py::handle process,
                                         py::handle connection);

// The asyncio.Event set once the workbook's kernel process that `manager` is
// ending has ended (or been given up on), or None when none is being ended.
py::object kernel_being_ended(py::handle manager, py::handle workbook_id);

// Whether `connection` is a kernel connection to be forgotten once its process
// has ended: its workbook's add-in has left, and a returning one must hear
// nothing of it.
bool is_ending_kernel_connection(py::handle manager, py::handle workbook_id, py::handle connection);

// Group signals go only to a group that the kernel leads itself: never to the
// master's own group, nor to a group of some other process.
bool is_own_group(py::handle os, py::handle pgid, py::handle pid);
bool is_process_lookup_error(const py::error_already_set& e);

#ifdef __linux__
// The preexec_fn of a kernel's start (see kernel_guard.cpp), and the one
// thread that starts kernels.
py::object kernel_start_hook();
py::object kernel_spawner();
#endif

// Watches a kernel process the master started for a workbook, from the
// running loop (nothing without one): the moment it ends, the rest of its
// process group is killed, its status collected and logged, and its
// connection, if one was seen to be its own, is dropped as departed.
void watch_kernel_exit(py::handle process, py::handle workbook_id);

// A kernel connection has been registered: it is noted as its process's when
// the workbook's kernel process holds the connection's other end.
void note_kernel_connection(py::handle manager, py::handle workbook_id, py::handle connection);

}  // namespace relvane
