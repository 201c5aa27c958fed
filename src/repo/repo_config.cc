#include "repo/repo_config.h"

Repository repos[repo_capacity];
int nrepo = 0;
