# Mewlark status line for Claude Code. Claude Code runs this as its statusLine command with
# a JSON description of the session on standard input. It prints one short status line and
# records the usage-limit figures of that input (five-hour and seven-day windows) in
# %LOCALAPPDATA%\Mewlark\runtime\usage.json, where the Mewlark bar reads them.

$ErrorActionPreference = 'SilentlyContinue'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8

$data = $null
try { $data = [Console]::In.ReadToEnd() | ConvertFrom-Json } catch { $data = $null }

function Get-Member-Value($holder, [string[]]$names) {
  if ($null -eq $holder) { return $null }
  foreach ($name in $names) {
    $property = $holder.PSObject.Properties[$name]
    if ($null -ne $property) { return $property.Value }
  }
  return $null
}

function Find-Window([string[]]$names) {
  $holders = @($data, (Get-Member-Value $data @('rate_limits')))
  foreach ($holder in $holders) {
    if ($null -eq $holder) { continue }
    foreach ($name in $names) {
      $property = $holder.PSObject.Properties[$name]
      if ($null -ne $property -and $property.Value -is [System.Management.Automation.PSCustomObject]) {
        return $property.Value
      }
    }
  }
  return $null
}

function Test-Number($value) {
  return ($value -is [int] -or $value -is [long] -or $value -is [double] -or $value -is [decimal])
}

$record = [ordered]@{ capturedAt = [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds() }
$shown = @()
foreach ($spec in @(@('fiveHour', @('five_hour', 'fiveHour'), '5h'), @('sevenDay', @('seven_day', 'sevenDay'), '7d'))) {
  $window = Find-Window $spec[1]
  if ($null -eq $window) { continue }
  $percent = $null
  foreach ($key in @('used_percentage', 'usedPercentage', 'usedpercent', 'utilization')) {
    $value = Get-Member-Value $window @($key)
    if (Test-Number $value) { $percent = $value; break }
  }
  if ($null -eq $percent) { continue }
  $entry = [ordered]@{ usedPercentage = $percent }
  foreach ($key in @('resets_at', 'resetsAt', 'reset_at', 'resetAt')) {
    $value = Get-Member-Value $window @($key)
    if ($value -is [string] -or $value -is [int] -or $value -is [long]) { $entry.resetsAt = $value; break }
  }
  $record[$spec[0]] = $entry
  $shown += ('{0} {1}%' -f $spec[2], [math]::Round($percent))
}

$name = Get-Member-Value (Get-Member-Value $data @('model')) @('display_name')
if (-not ($name -is [string]) -or $name -eq '') { $name = 'Claude' }
Write-Output ((@($name) + $shown) -join ' | ')

if ($record.Count -gt 1) {
  $base = $env:LOCALAPPDATA
  if ([string]::IsNullOrEmpty($base)) {
    if (-not [string]::IsNullOrEmpty($env:USERPROFILE)) { $base = Join-Path $env:USERPROFILE 'AppData\Local' }
    else { $base = 'C:\Users\Default\AppData\Local' }
  }
  $folder = Join-Path $base 'Mewlark\runtime'
  try {
    New-Item -ItemType Directory -Force -Path $folder | Out-Null
    $target = Join-Path $folder 'usage.json'
    $temporary = Join-Path $folder ('.usage-' + [guid]::NewGuid().ToString('N'))
    [System.IO.File]::WriteAllText($temporary, ($record | ConvertTo-Json -Compress -Depth 4), (New-Object System.Text.UTF8Encoding $false))
    Move-Item -Force -Path $temporary -Destination $target
  } catch { }
}
