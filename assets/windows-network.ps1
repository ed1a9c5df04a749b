# Stand-in for the network script, which is delivered separately and replaces this file: it changes nothing and answers every mode with a failure.
param(
    [string]$Mode,
    [string]$RequestPath,
    [string]$ExpectedHash,
    [string]$OperationId,
    [byte[]]$SourceBytes
)
[Console]::Error.WriteLine('network_configuration_failed')
exit 1
