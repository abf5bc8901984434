#include "forms/source_link_outline_form/source_link_outline_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
