#!/bin/sh
# Starts RolloutClient from the installation tree that ROLLOUTMANAGER_PATH
# names, with the tree's programs first on PATH.
PATH="$ROLLOUTMANAGER_PATH/code/bin:$PATH"
export PATH
exec RolloutClient "$@"
