function orvanel_vm_probe()
% Prints the peak address space (VmPeak, kB) of an Octave that has loaded
% Orvanel.mex and removed the highlights of a small image, for
% with_address_limit.sh to set a limit above it.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();
  evalc('Orvanel(orvanel_highlight_image(24, 31, 1));');
  printf('orvanel_vm_peak_kb=%d\n', orvanel_vm_kb('VmPeak'));
end
