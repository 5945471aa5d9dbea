/*
 * Casts the GUI instance to FilePicker; null when the cast fails.
 */
#include "handlers/file_picker.h"

#include "core/base/slots.h"

namespace qvt {

FilePicker* window_file_picker() { return dynamic_cast<FilePicker*>(get_gui_instance()); }

}  // namespace qvt
