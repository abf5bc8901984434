#include "forms/source_peek_form/source_peek_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
