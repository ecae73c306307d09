"""The two ways a run fails, each with its exit status."""

USAGE_STATUS = 2  # the command line itself is wrong
REFUSED_STATUS = 1  # the input, the password or a file was refused
INTERRUPTED_STATUS = 130


class CliError(Exception):
    """A failure reported as one line on standard error; `status` is the exit status."""

    status = REFUSED_STATUS

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class UsageError(CliError):
    status = USAGE_STATUS


class Refused(CliError):
    status = REFUSED_STATUS
