#!/bin/sh
# Runs a command of a rollout sequence with the agent's own programs first
# on PATH: RolloutClient -path puts this script in front of every command.
PATH="$ROLLOUTMANAGER_PATH/code/bin:$PATH"
export PATH
exec "$@"
