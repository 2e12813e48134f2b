// Backlog snapshot side of _bookedwork (stub until the snapshot readers land).
#include "velquin/documents/bookedwork.hpp"

namespace velquin::bookedwork {

void register_snapshot(py::module_&) {}

}  // namespace velquin::bookedwork
