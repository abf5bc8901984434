#include "forms/cluster_setup_form/cluster_setup_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
