// Default rules of the second engine. A rule tagged "suspicious" is reported as suspected;
// every other rule that matches reports an infection.

rule EICAR_Test_File : infection
{
    meta:
        description = "The EICAR anti-virus test file, also with bytes around it or inside a zip"
    strings:
        $eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
    condition:
        $eicar
}

rule Vendrel_Second_Engine_Test : infection
{
    meta:
        description = "A harmless test text that only this engine's default rules detect, to check that downloads reach it"
    strings:
        $text = "VENDREL-SECOND-ENGINE-TEST-FILE"
    condition:
        $text
}
