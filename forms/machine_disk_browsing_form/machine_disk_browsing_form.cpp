#include "forms/machine_disk_browsing_form/machine_disk_browsing_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
