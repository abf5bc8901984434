#include "forms/script_output_form/script_output_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
