#include "forms/row_sieve_form/row_sieve_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
