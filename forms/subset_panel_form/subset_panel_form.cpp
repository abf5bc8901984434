#include "forms/subset_panel_form/subset_panel_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
