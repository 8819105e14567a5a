$ErrorActionPreference = 'Stop'
$tunnelAlias = 'quellmark0'
$tunnelIPv4 = '10.0.0.2'
$tunnelGatewayIPv4 = '10.0.0.1'
$tunnelIPv4Mask = '255.255.255.0'
function Invoke-NativeCommand { param([string]$FilePath, [string[]]$Arguments, [switch]$IgnoreFailure) $previousPreference = $ErrorActionPreference; $ErrorActionPreference = 'Continue'; try { $lines = @(& $FilePath @Arguments 2>&1 | ForEach-Object { [string]$_ }); $exitCode = $LASTEXITCODE } finally { $ErrorActionPreference = $previousPreference }; if ($null -eq $exitCode) { $exitCode = 0 }; $output = $lines -join [Environment]::NewLine; if (-not $IgnoreFailure -and $exitCode -ne 0) { throw ('{0} {1} failed with exit code {2}: {3}' -f $FilePath, ($Arguments -join ' '), $exitCode, $output.Trim()) }; return $output }
function Invoke-RouteExe { param([string[]]$Arguments, [switch]$IgnoreFailure) Invoke-NativeCommand -FilePath 'route.exe' -Arguments $Arguments -IgnoreFailure:$IgnoreFailure }
function Invoke-NetshExe { param([string[]]$Arguments, [switch]$IgnoreFailure) Invoke-NativeCommand -FilePath 'netsh.exe' -Arguments $Arguments -IgnoreFailure:$IgnoreFailure }
$quellmarkLeasePath = 'C:\ProgramData\Quellmark\legacy-xray-network-lease.json'
function Read-QuellmarkLease { if (-not (Test-Path -LiteralPath $quellmarkLeasePath -PathType Leaf)) { return $null }; return (Get-Content -LiteralPath $quellmarkLeasePath -Raw -Encoding UTF8 | ConvertFrom-Json) }
function Save-QuellmarkLease { param($Lease) $leaseDir = Split-Path -Parent $quellmarkLeasePath; if (-not (Test-Path -LiteralPath $leaseDir -PathType Container)) { throw 'QUELLMARK_LEASE_DIR_MISSING' }; if (Test-Path -LiteralPath $quellmarkLeasePath) { throw 'QUELLMARK_LEASE_ALREADY_ACTIVE' }; $leaseTemp = $quellmarkLeasePath + '.tmp.' + [guid]::NewGuid().ToString('N'); try { $leaseJson = $Lease | ConvertTo-Json -Compress -Depth 6; [System.IO.File]::WriteAllText($leaseTemp, $leaseJson, (New-Object System.Text.UTF8Encoding($false))); Move-Item -LiteralPath $leaseTemp -Destination $quellmarkLeasePath } finally { Remove-Item -LiteralPath $leaseTemp -Force -ErrorAction SilentlyContinue } }
function Get-QuellmarkAdapter { param([string]$Alias) Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -eq $Alias } | Select-Object -First 1 }
function Get-QuellmarkAdapterByIndex { param([int]$IfIndex) Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.ifIndex -eq $IfIndex } | Select-Object -First 1 }
function Get-QuellmarkRoute { param($Route) @(Get-NetRoute -AddressFamily IPv4 -ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -eq $Route.prefix -and $_.InterfaceIndex -eq $Route.ifIndex -and $_.NextHop -eq $Route.nextHop -and $_.RouteMetric -eq $Route.metric }) }
function Assert-QuellmarkLeaseAdapter { param([int]$IfIndex, [string]$Guid) $adapter = Get-QuellmarkAdapterByIndex -IfIndex $IfIndex; if ($null -eq $adapter -or [string]$adapter.InterfaceGuid -cne $Guid) { throw 'QUELLMARK_LEASE_INTERFACE_CHANGED' } }
function Assert-QuellmarkRouteVacant { param([string]$Prefix) if (@(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $Prefix -ErrorAction SilentlyContinue).Count -gt 0) { throw 'QUELLMARK_LEASE_ROUTE_CONFLICT' } }
function Get-IPv4Interfaces { $netshText = Invoke-NetshExe -Arguments @('interface','ipv4','show','interfaces'); foreach ($line in ($netshText -split '\r?\n')) { if ($line -match '^\s*(\d+)\s+(\d+)\s+(\d+)\s+(\S+)\s+(.+?)\s*$') { [pscustomobject]@{ Index = [int]$Matches[1]; Metric = [int]$Matches[2]; Mtu = [long]$Matches[3]; State = $Matches[4]; Name = $Matches[5] } } } }
function Convert-MaskToPrefixLength { param([string]$Mask) $bits = 0; foreach ($octet in $Mask.Split('.')) { $value = [int]$octet; while ($value -gt 0) { $bits += $value -band 1; $value = $value -shr 1 } }; return $bits }
function Get-IPv4Routes { $routeText = Invoke-RouteExe -Arguments @('PRINT','-4'); foreach ($line in ($routeText -split '\r?\n')) { if ($line -match '^\s*(\d{1,3}(?:\.\d{1,3}){3})\s+(\d{1,3}(?:\.\d{1,3}){3})\s+(\S+(?:\s+\S+)?)\s+(\d{1,3}(?:\.\d{1,3}){3})\s+(\d+)\s*$') { $gateway = $Matches[3]; if ($gateway -eq 'On-link' -or $gateway -eq 'Onlink' -or $gateway -match '^В\s+канале$') { $gateway = '0.0.0.0' }; [pscustomobject]@{ prefix = $Matches[1] + '/' + (Convert-MaskToPrefixLength -Mask $Matches[2]); gateway = $gateway; iface = $Matches[4]; metric = [int]$Matches[5] } } } }
function Get-InterfaceDnsServers { param([string]$Alias) @(Get-DnsClientServerAddress -InterfaceAlias $Alias -AddressFamily IPv4 -ErrorAction SilentlyContinue | ForEach-Object { $_.ServerAddresses } | Where-Object { $_ } | Sort-Object) }
$xrayEndpointPrefix = '203.0.113.7/32'
$tunnelDnsServers = @('10.0.0.1','1.1.1.1')
$leaseSessionId = 'sess-A'
$splitPrefixes = @('0.0.0.0/1','128.0.0.0/1')
$adapterDeadline = (Get-Date).AddSeconds(20)
$netshInterface = $null
while ($true) { $netshInterface = Get-IPv4Interfaces | Where-Object { $_.Name -eq $tunnelAlias } | Select-Object -First 1; if ($null -ne $netshInterface) { break }; if ((Get-Date) -ge $adapterDeadline) { throw "Xray TUN adapter not found: $tunnelAlias" }; Start-Sleep -Milliseconds 250 }
$tunnelAdapter = Get-QuellmarkAdapter -Alias $tunnelAlias
if ($null -eq $tunnelAdapter -or $tunnelAdapter.ifIndex -ne $netshInterface.Index) { throw 'QUELLMARK_LEASE_TUNNEL_UNAVAILABLE' }
$tunnelIfIndex = [int]$tunnelAdapter.ifIndex
$defaultRoutes = @(Get-IPv4Routes | Where-Object { $_.prefix -eq '0.0.0.0/0' -and $_.iface -ne $tunnelIPv4 } | Sort-Object metric)
$defaultRoute = $defaultRoutes | Where-Object { $_.gateway -ne '0.0.0.0' } | Select-Object -First 1
if ($null -eq $defaultRoute) { $defaultRoute = $defaultRoutes | Select-Object -First 1 }
if ($null -eq $defaultRoute) { throw 'No non-Xray IPv4 default route is available before Xray route install' }
$underlayIndexes = @(Get-NetIPAddress -AddressFamily IPv4 -IPAddress $defaultRoute.iface -ErrorAction SilentlyContinue | Where-Object { $_.InterfaceIndex -ne $tunnelIfIndex } | Select-Object -ExpandProperty InterfaceIndex -Unique)
if ($underlayIndexes.Count -ne 1) { throw 'QUELLMARK_UNDERLAY_INTERFACE_AMBIGUOUS' }
$underlayIfIndex = [int]$underlayIndexes[0]
$underlayAdapter = Get-QuellmarkAdapterByIndex -IfIndex $underlayIfIndex
if ($null -eq $underlayAdapter -or [string]$underlayAdapter.InterfaceGuid -eq [string]$tunnelAdapter.InterfaceGuid) { throw 'QUELLMARK_UNDERLAY_INTERFACE_UNAVAILABLE' }
if ($tunnelDnsServers.Count -gt 0) { $expectedDnsServers = @($tunnelDnsServers | Sort-Object); function Set-InterfaceDnsServers { Invoke-NetshExe -Arguments @('interface','ipv4','delete','dnsservers',$tunnelAlias,'all') -IgnoreFailure | Out-Null; Invoke-NetshExe -Arguments @('interface','ipv4','set','dnsservers',$tunnelAlias,'static',$tunnelDnsServers[0],'primary') | Out-Null; for ($i = 1; $i -lt $tunnelDnsServers.Count; $i++) { Invoke-NetshExe -Arguments @('interface','ipv4','add','dnsservers',$tunnelAlias,$tunnelDnsServers[$i],('index=' + ($i + 1))) | Out-Null } } }
if ([string]::IsNullOrEmpty($xrayEndpointPrefix)) { throw 'Xray TUN route configuration requires an IPv4 selected endpoint/bootstrap IP for loop prevention before installing split default routes' }
$endpointIPv4 = $xrayEndpointPrefix.Substring(0, $xrayEndpointPrefix.Length - 3)
$endpointNextHop = [string]$defaultRoute.gateway
if ([string]::IsNullOrWhiteSpace($endpointNextHop)) { $endpointNextHop = '0.0.0.0' }
Assert-QuellmarkRouteVacant -Prefix $xrayEndpointPrefix
foreach ($splitPrefix in $splitPrefixes) { Assert-QuellmarkRouteVacant -Prefix $splitPrefix }
$lease = [ordered]@{ version = 1; sessionId = $leaseSessionId; alias = $tunnelAlias; tunnelGuid = [string]$tunnelAdapter.InterfaceGuid; tunnelIfIndex = $tunnelIfIndex; underlayGuid = [string]$underlayAdapter.InterfaceGuid; underlayIfIndex = $underlayIfIndex; tunnelIPv4 = $tunnelIPv4; dns = @($tunnelDnsServers); routes = @([ordered]@{ prefix = $xrayEndpointPrefix; ifIndex = $underlayIfIndex; nextHop = $endpointNextHop; metric = 1; underlay = $true }, [ordered]@{ prefix = $splitPrefixes[0]; ifIndex = $tunnelIfIndex; nextHop = $tunnelGatewayIPv4; metric = 1; underlay = $false }, [ordered]@{ prefix = $splitPrefixes[1]; ifIndex = $tunnelIfIndex; nextHop = $tunnelGatewayIPv4; metric = 1; underlay = $false }) }
Save-QuellmarkLease -Lease $lease
Set-NetIPInterface -InterfaceIndex $tunnelIfIndex -AddressFamily IPv4 -DadTransmits 0 -PolicyStore ActiveStore
Invoke-NetshExe -Arguments @('interface','ipv4','set','address',$tunnelAlias,'static',$tunnelIPv4,$tunnelIPv4Mask,'none','store=active') | Out-Null
Invoke-NetshExe -Arguments @('interface','ipv4','set','interface',$tunnelAlias,'metric=1','store=active') | Out-Null
Invoke-RouteExe -Arguments @('ADD',$endpointIPv4,'MASK','255.255.255.255',$endpointNextHop,'METRIC','1','IF',[string]$underlayIfIndex) | Out-Null
if (@(Get-QuellmarkRoute -Route $lease.routes[0]).Count -ne 1) { throw 'QUELLMARK_ENDPOINT_ROUTE_NOT_APPLIED' }
Invoke-RouteExe -Arguments @('ADD','0.0.0.0','MASK','128.0.0.0',$tunnelGatewayIPv4,'METRIC','1','IF',[string]$tunnelIfIndex) | Out-Null
Invoke-RouteExe -Arguments @('ADD','128.0.0.0','MASK','128.0.0.0',$tunnelGatewayIPv4,'METRIC','1','IF',[string]$tunnelIfIndex) | Out-Null
if (@(Get-QuellmarkRoute -Route $lease.routes[1]).Count -ne 1 -or @(Get-QuellmarkRoute -Route $lease.routes[2]).Count -ne 1) { throw 'QUELLMARK_SPLIT_ROUTES_NOT_APPLIED' }
if ($tunnelDnsServers.Count -gt 0) { Set-InterfaceDnsServers; $dnsDeadline = (Get-Date).AddSeconds(12); $observedDnsServers = @(Get-InterfaceDnsServers -Alias $tunnelAlias); while (($observedDnsServers -join ',') -ne ($expectedDnsServers -join ',')) { if ((Get-Date) -ge $dnsDeadline) { throw ('DNS servers did not converge on ' + $tunnelAlias + ' (observed=' + ($observedDnsServers -join ',') + ' expected=' + ($expectedDnsServers -join ',') + ')') }; Start-Sleep -Milliseconds 500; Set-InterfaceDnsServers; $observedDnsServers = @(Get-InterfaceDnsServers -Alias $tunnelAlias) } }
exit 0
