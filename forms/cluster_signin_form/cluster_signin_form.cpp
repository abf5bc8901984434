#include "forms/cluster_signin_form/cluster_signin_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
