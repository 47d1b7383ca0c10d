' zivadiextension.vbs: adds sites to the proxy's destination sets for Vendrel.
'
' The service calls AddSiteToDestinationSet for a site that SiteJudge.js rates "7 [Set]" and for
' the web interface's "Add site to a vendrel-proxy destination set..." form; the web interface calls
' GetSiteToDestinationSetsForm for that form. The proxy's rules (etc/vendrel-proxy/rules under
' the installation's root) decide what a set does: the shipped rules deny the sites of Malware,
' Phishing, Adult and Gambling.
'
' The host object "Vendrel.DestinationSets" reaches the sets (the proxy's destsets file):
'   Names()  Exists(set)  Create(set)  Contains(set, site)  Add(set, site)  Save()

' Adds site to the destination set setName, creating the set when it is missing. The answer is
' the service's log text and the web interface's result.
Function AddSiteToDestinationSet(site, setName, unused)
  Dim sets, added
  On Error Resume Next
  Set sets = CreateObject("Vendrel.DestinationSets")
  If Err.Number = 0 Then
    If Not sets.Exists(setName) Then sets.Create setName
  End If
  If Err.Number = 0 Then added = sets.Add(setName, site)
  If Err.Number = 0 And added Then sets.Save
  If Err.Number <> 0 Then
    AddSiteToDestinationSet = "Error: " & Err.Description
  ElseIf added Then
    AddSiteToDestinationSet = "Added to " & setName & "."
  Else
    AddSiteToDestinationSet = "Already in " & setName & "."
  End If
End Function

' The HTML form that lists the destination sets; it asks "/8r8f898URLS<site>/<set>".
Function GetSiteToDestinationSetsForm(site, unused1, unused2)
  Dim sets, names, name, options
  Set sets = CreateObject("Vendrel.DestinationSets")
  names = Split(sets.Names(), vbLf)
  For Each name In names
    If name <> "" Then options = options & "<option>" & HtmlText(name) & "</option>"
  Next
  If options = "" Then
    GetSiteToDestinationSetsForm = "No destination set is defined."
    Exit Function
  End If
  GetSiteToDestinationSetsForm = _
    "<form name=""dsform"" onsubmit=""location.href='/8r8f898URLS' + '" & ScriptText(site) & _
    "/' + encodeURIComponent(this.ds.value); return false;"">" & _
    "Add <b>" & HtmlText(site) & "</b> to the destination set " & _
    "<select name=""ds"">" & options & "</select> " & _
    "<input type=""submit"" value=""Add""></form>"
End Function

' Text made safe inside HTML.
Function HtmlText(text)
  HtmlText = Replace(Replace(Replace(Replace(Replace(text, "&", "&amp;"), "<", "&lt;"), _
    ">", "&gt;"), """", "&quot;"), "'", "&#39;")
End Function

' Text made safe inside a quoted script string of an HTML attribute.
Function ScriptText(text)
  ScriptText = HtmlText(Replace(Replace(text, "\", "\\"), "'", "\'"))
End Function
