#include "forms/expression_form/expression_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
