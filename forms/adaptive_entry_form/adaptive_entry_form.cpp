#include "forms/adaptive_entry_form/adaptive_entry_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
