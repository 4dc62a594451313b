function post_install (desc)
  % Octave reads the help of a MEX function only from an .m file in the
  % same folder, but pkg install puts Orvanel.mex in the architecture
  % folder and inst/Orvanel.m in the package folder. Put a copy of the help
  % beside the MEX; pkg uninstall removes that folder with everything in it.
  %
  % pkg runs this from the unpacked package, whose inst/<arch>/ still holds
  % the built MEX and so names the architecture folder.
  built = dir (fullfile ("inst", "*", "Orvanel.mex"));
  if (numel (built) != 1)
    warning ("orvanel:post_install",
             "orvanel: Orvanel.mex not found where expected; help Orvanel may be missing");
    return;
  endif
  [~, arch] = fileparts (built(1).folder);
  target = fullfile (desc.archprefix, arch);
  [ok, msg] = copyfile (fullfile (desc.dir, "Orvanel.m"), target);
  if (! ok)
    warning ("orvanel:post_install",
             "orvanel: could not copy the help beside Orvanel.mex: %s", msg);
  endif
endfunction
