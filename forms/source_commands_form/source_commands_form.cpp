#include "forms/source_commands_form/source_commands_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
