#include "forms/cluster_start_form/cluster_start_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
